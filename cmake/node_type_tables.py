#!/usr/bin/env python3
"""Writes the node type tables of the compiled grammars as C data.

Usage: node_type_tables.py OUTPUT.c KEY=SOURCE_FOLDER...

For every grammar whose source folder holds node-types.json, the table lists
each node type name with the names its children may have (fields and unnamed
children; a supertype's children are its subtypes), and the types that may
occur below a node although its entry does not list them: the extras (from
node-types.json's "extra" flags and grammar.json's extras) and every type no
entry lists, except the root. The fragment walk uses it to pass over subtrees
that cannot hold a fragment node. A grammar without node-types.json, or whose
extras cannot be told apart from ordinary rules, gets no table: its trees are
walked whole. A type listed as a child without an entry of its own (an alias
the file does not describe) gets the types of the rules it renames, read from
grammar.json, or is marked unknown when they have no entries: it may then hold
anything.
"""

import json
import os
import sys


def _tokens_only(rule):
    """Whether a grammar.json rule matches tokens only (no visible node of its own)."""
    kind = rule.get("type")
    if kind in ("STRING", "PATTERN", "BLANK", "TOKEN", "IMMEDIATE_TOKEN"):
        return True
    if kind in ("SEQ", "CHOICE"):
        return all(_tokens_only(m) for m in rule.get("members", []))
    if kind in ("REPEAT", "REPEAT1", "FIELD", "PREC", "PREC_LEFT", "PREC_RIGHT", "PREC_DYNAMIC"):
        return _tokens_only(rule["content"])
    return False


def _aliases(rule, out):
    """Collects, per alias name, what the aliased rules are (a symbol name, or
    None for anything else)."""
    if isinstance(rule, dict):
        if rule.get("type") == "ALIAS" and rule.get("named"):
            content = rule.get("content", {})
            out.setdefault(rule["value"], set()).add(content.get("name") if content.get("type") == "SYMBOL" else None)
        for value in rule.values():
            _aliases(value, out)
    elif isinstance(rule, list):
        for value in rule:
            _aliases(value, out)


def _grammar_facts(folder):
    """(root name or None, extra type names, aliases, ok) from grammar.json; ok
    is False when an extra is a hidden rule that may hold visible nodes."""
    path = os.path.join(folder, "grammar.json")
    if not os.path.exists(path):
        return None, set(), {}, True
    with open(path, encoding="utf-8") as f:
        grammar = json.load(f)
    rules = grammar.get("rules", {})
    externals = {e.get("name") for e in grammar.get("externals", []) if e.get("type") == "SYMBOL"}
    root = next(iter(rules), None)
    if root is not None and root.startswith("_"):
        root = None
    extras, ok = set(), True
    for extra in grammar.get("extras", []):
        kind = extra.get("type")
        if kind == "SYMBOL":
            name = extra["name"]
            if not name.startswith("_"):
                extras.add(name)
            elif name not in externals and not _tokens_only(rules.get(name, {})):
                ok = False
        elif kind == "ALIAS":
            extras.add(extra["value"])
        elif not _tokens_only(extra):
            ok = False
    aliases = {}
    _aliases(rules, aliases)
    return root, extras, aliases, ok


def read_grammar(folder):
    """The table of one grammar folder, or None when it gets none."""
    path = os.path.join(folder, "node-types.json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        entries = json.load(f)
    names, children = [], {}
    root, extras = None, set()
    listed = set()
    for entry in entries:
        name = entry.get("type")
        if name is None:  # a marker entry without a type
            continue
        if name not in children:
            names.append(name)
            children[name] = []
        kids = children[name]
        if entry.get("root"):
            root = name
        if entry.get("extra"):
            extras.add(name)
        # Unnamed children that are not under a field are not listed: an
        # anonymous type with children of its own may occur anywhere.
        groups = [entry.get("subtypes", [])]
        groups += [field.get("types", []) for field in (entry.get("fields") or {}).values()]
        groups.append((entry.get("children") or {}).get("types", []))
        for group in groups:
            for child in group:
                if child["type"] not in kids:
                    kids.append(child["type"])
                listed.add(child["type"])
        if not entry.get("named", True) and (entry.get("subtypes") or entry.get("fields") or entry.get("children")):
            extras.add(name)
    grammar_root, grammar_extras, aliases, ok = _grammar_facts(folder)
    if not ok:
        return None
    root = root or grammar_root
    extras |= grammar_extras
    # A type listed as a child without an entry of its own is an alias the
    # file does not describe. When it renames only rules that have entries, a
    # node of it holds what theirs may (a supertype's entry lists its
    # subtypes), so it gets them as its children; otherwise its children are
    # unknown.
    unknown = []
    for kids in list(children.values()):
        for kid in kids:
            if kid not in children:
                names.append(kid)
                renamed = aliases.get(kid, {None})
                if all(r is not None and r in children for r in renamed):
                    children[kid] = sorted(renamed)
                else:
                    children[kid] = []
                    unknown.append(kid)
    floating = [n for n in names if n != root and (n in extras or n not in listed)]
    for extra in sorted(extras - set(children)):
        names.append(extra)
        children[extra] = []
        floating.append(extra)
    return names, children, floating, unknown


def c_string(text):
    """The name as the C API gives it (up to its first NUL), NUL-terminated."""
    out = []
    for byte in text.encode("utf-8").split(b"\0")[0]:
        ch = chr(byte)
        if ch in '"\\' or byte < 0x20 or byte >= 0x7F or ch == "?":
            out.append("\\%03o" % byte)
        else:
            out.append(ch)
    return '"' + "".join(out) + '\\0"'


def write_table(out, key, table):
    names, children, floating, unknown = table
    index = {n: i for i, n in enumerate(names)}
    if len(names) >= 0xFFFF:
        raise SystemExit(f"{key}: too many node types ({len(names)})")
    out.write(f"static const char names_{key}[] =\n")
    for n in names:
        out.write(f"  {c_string(n)}\n")
    out.write(";\n")
    flat = []
    for n in names:
        kids = [index[k] for k in children[n]]
        flat.append(len(kids))
        flat.extend(kids)
    out.write(f"static const uint16_t children_{key}[] = {{")
    for i, v in enumerate(flat):
        out.write(("\n  " if i % 24 == 0 else "") + f"{v},")
    out.write("\n};\n")
    for part, members in (("floating", floating), ("unknown", unknown)):
        listed = ", ".join(str(index[n]) for n in members) or "0"
        out.write(f"static const uint16_t {part}_{key}[] = {{{listed}}};\n")
    return (f'  {{"{key}", {len(names)}, names_{key}, children_{key}, '
            f"{len(floating)}, floating_{key}, {len(unknown)}, unknown_{key}}},\n")


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    output, specs = argv[1], argv[2:]
    rows = []
    body = []
    for spec in specs:
        key, _, folder = spec.partition("=")
        table = read_grammar(folder)
        if table is None:
            continue
        chunk = []

        class Sink:
            def write(self, s):
                chunk.append(s)

        rows.append(write_table(Sink(), key, table))
        body.append("".join(chunk))
    text = ["/* Generated by cmake/node_type_tables.py from the grammars' node-types.json. */\n",
            "#include \"parsers/node_type_table.h\"\n\n"]
    text += body
    text.append("\nconst struct QuorvelNodeTypeTable quorvel_node_type_tables[] = {\n")
    text += rows
    text.append("  {0, 0, 0, 0, 0, 0, 0, 0},\n};\n")
    text.append(f"const unsigned quorvel_node_type_table_count = {len(rows)};\n")
    content = "".join(text)
    # Rewrite only on change, so that an unchanged table compiles no further.
    if os.path.exists(output):
        with open(output, encoding="utf-8") as f:
            if f.read() == content:
                return
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(tmp, output)


if __name__ == "__main__":
    main(sys.argv)
