"""The grammars part of the sweep: for every grammar of the engine, inputs
built from that grammar's own openers and repeaters (brackets of each kind,
strings with interpolation, comments that nest, heredocs, indentation, list
and block markers, tags, quotes), nested or repeated to depths 2^0..2^17 and
at most the changed-file cap in size. Each input is the staged changed file
of a tiny repository, read in a child process under an address-space limit
by every public call (locate, context, impact, the project graph and the
pre-commit hook), from the main thread, from threads of 64, 128 and 256 KiB
stacks, and by all the calls at once on threads of their own.

Every depth of the ladder is run: a shallower input may fail where a deeper
one does not. A row per grammar and construct: the deepest input whose file
still yields fragments from the grammar (anything but the chunks a file gets
when it is left unparsed, which carry no names), the outcome at the largest
depth, the peak memory and the longest call, and the failing runs: a call
that ends its process, raises (but for git's timeout error in time),
returns more than a second after its timeout (or its cancel, for the
calls without a timeout) or grows memory far above its input. The exit
status is 1 when any row fails."""
import argparse
import json
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import sweep_common as common

MAX_EXPONENT = 17


@dataclass(frozen=True)
class Construct:
    """`open` repeated `depth` times, then `mid`, then `close` repeated as
    many times (innermost first; `order="same"` closes in opening order, as
    heredoc bodies do). In `open`/`close` of level i, "@I@" is i, "@S@" the
    indentation of level i and "@N@" of level i+1; in `mid`, "@S@" is the
    indentation of the depth. `scanner` marks the constructs that the
    grammar's external scanner reads."""
    name: str
    open: str
    mid: str = ""
    close: str = ""
    head: str = ""
    tail: str = ""
    order: str = "nested"
    scanner: bool = False

    def text(self, marker: str, depth: int) -> str:
        def units(unit: str, levels) -> str:
            if not unit:
                return ""
            if "@" not in unit:
                return unit * depth
            return "".join(unit.replace("@I@", str(i)).replace("@S@", "  " * i).replace("@N@", "  " * (i + 1))
                           for i in levels)
        closing = range(depth) if self.order == "same" else range(depth - 1, -1, -1)
        return (marker + self.head + units(self.open, range(depth)) + self.mid.replace("@S@", "  " * depth)
                + units(self.close, closing) + self.tail)

    def depths_within(self, marker: str, depths: list[int], cap: int) -> list[int]:
        """The depths whose input is at most `cap` bytes, counted level by
        level without building the text (indentation grows with the square
        of the depth)."""
        def unit_size(unit: str, i: int) -> int:
            return (len(unit) + unit.count("@I@") * (len(str(i)) - 3) + unit.count("@S@") * (2 * i - 3)
                    + unit.count("@N@") * (2 * i - 1))
        fixed = len(marker) + len(self.head) + len(self.tail)
        out, total, level = [], 0, 0
        for depth in sorted(depths):
            while level < depth and fixed + total <= cap:
                total += unit_size(self.open, level) + unit_size(self.close, level)
                level += 1
            mid = len(self.mid) + self.mid.count("@S@") * (2 * depth - 3)
            if level < depth or fixed + total + mid > cap:
                break
            out.append(depth)
        return out


C = Construct

# Per grammar: a definition the grammar turns into a fragment (its presence
# tells a parsed file from an unparsed one), and the constructs.
BRACKETS_C = [C("parens", "(", "1", ")", head="int x = ", tail=";\n"),
              C("braces-init", "{", "1", "}", head="int x[] = ", tail=";\n"),
              C("blocks", "{", "", "}", head="void f() ", tail="\n"),
              C("preproc-if", "#if A\n", "int y;\n", "#endif\n"),
              C("comments", "/* c */\n")]
JS_LIKE = [C("arrays", "[", "1", "]", head="x = ", tail=";\n"),
           C("objects", "{a: ", "1", "}", head="x = ", tail=";\n"),
           C("parens", "(", "1", ")", head="x = ", tail=";\n"),
           C("template-interp", "`${", "1", "}`", head="x = ", tail=";\n", scanner=True),
           C("template-unclosed", "`${", scanner=True, head="x = "),
           C("arrow-blocks", "() => {", "", "}", head="x = ", tail=";\n", scanner=True),
           C("regexes", "x = /a/;\n", scanner=True),
           C("html-comments", "<!-- c -->\n", scanner=True)]
JSX_TAGS = [C("jsx-tags", "<a>", "x", "</a>", head="x = ", tail=";\n", scanner=True),
            C("jsx-text", "<a>t{", "1", "}</a>", head="x = ", tail=";\n", scanner=True)]
TS_EXTRA = [C("generics", "A<", "B", ">", head="let x: ", tail=";\n"),
            C("semicolonless-signatures", "  f@I@(): void\n", head="abstract class K {\n", tail="}\n",
              scanner=True)]

GRAMMARS: dict[str, tuple[str, list[Construct]]] = {
    "python": ("def keep():\n    return 1\n\n\n", [
        C("lists", "[", "1", "]", head="x = ", tail="\n"),
        C("parens", "(", "1", ")", head="x = ", tail="\n"),
        C("dicts", "{1: ", "1", "}", head="x = ", tail="\n"),
        C("fstring-interp", 'f"{', "1", '}"', head="x = ", tail="\n", scanner=True),
        C("fstring-unclosed", 'f"{', head="x = ", scanner=True),
        C("indentation", "@S@if x:\n", "@S@pass\n", scanner=True),
        C("strings", '"a" ', head="x = ", tail="\n", scanner=True),
        C("triple-strings", '"""a""" ', head="x = ", tail="\n", scanner=True),
        C("brackets-over-lines", "[\n", "1\n", "]\n", head="x = ", scanner=True)]),
    "javascript": ("function keep() { return 1; }\n", JS_LIKE + JSX_TAGS),
    "jsx": ("function keep() { return 1; }\n", JS_LIKE + JSX_TAGS),
    "typescript": ("function keep(): number { return 1; }\n", JS_LIKE + TS_EXTRA),
    "tsx": ("function keep(): number { return 1; }\n", JS_LIKE + TS_EXTRA + JSX_TAGS),
    "go": ("package p\n\nfunc keep() int { return 1 }\n\n", [
        C("parens", "(", "1", ")", head="var x = ", tail="\n"),
        C("composite", "[]any{", "1", "}", head="var x = ", tail="\n"),
        C("func-literals", "func() {", "", "}()", head="var x = ", tail="\n"),
        C("raw-strings", "`a` + ", "`b`", head="var x = ", tail="\n")]),
    "rust": ("fn keep() -> i32 { 1 }\n", [
        C("parens", "(", "1", ")", head="const X: i32 = ", tail=";\n"),
        C("blocks", "{", "1", "}", head="const X: i32 = ", tail=";\n"),
        C("generics", "A<", "B", ">", head="type X = ", tail=";\n"),
        C("nested-comments", "/*", "c", "*/", tail="\n", scanner=True),
        C("nested-comments-unclosed", "/*", scanner=True),
        C("raw-string-hashes", "#", '"x"', "#", head="const S: &str = r", tail=";\n", scanner=True),
        C("strings", '"a", ', head="const S: [&str; 0] = [", tail="];\n", scanner=True),
        C("doc-comments", "/// d\n", "fn g() {}\n", scanner=True)]),
    "java": ("class Keep { int keep() { return 1; } }\n", [
        C("parens", "(", "1", ")", head="class A { int x = ", tail="; }\n"),
        C("arrays", "{", "1", "}", head="class A { int[] x = ", tail="; }\n"),
        C("generics", "A<", "B", ">", head="class A { ", tail=" x; }\n"),
        C("lambdas", "() -> {", "", "}", head="class A { R x = ", tail="; }\n")]),
    "c": ("int keep(void) { return 1; }\n", BRACKETS_C),
    "cpp": ("int keep() { return 1; }\n", BRACKETS_C + [
        C("templates", "A<", "B", ">", head="using X = ", tail=";\n"),
        C("raw-string-delimiter", "d", "(x)", "d", head='auto s = R"', tail='";\n', scanner=True),
        C("raw-strings", 'R"(x)" ', head="auto s = ", tail=";\n", scanner=True)]),
    "ruby": ("def keep\n  1\nend\n", [
        C("parens", "(", "1", ")", head="x = ", tail="\n"),
        C("arrays", "[", "1", "]", head="x = ", tail="\n"),
        C("string-interp", '"#{', "1", '}"', head="x = ", tail="\n", scanner=True),
        C("string-interp-unclosed", '"#{', head="x = ", scanner=True),
        C("percent-literals", "%q(", "x", ")", head="x = ", tail="\n", scanner=True),
        C("heredocs", "<<E@I@, ", "1)\n", "x\nE@I@\n", head="f(", order="same", scanner=True),
        C("heredocs-unclosed", "<<E@I@, ", "1)\n", head="f(", scanner=True),
        C("begin-end", "begin\n", "1\n", "end\n"),
        C("blocks", "f {", "1", "}", head="x = ", tail="\n", scanner=True)]),
    "c_sharp": ("class Keep { int keep() { return 1; } }\n", [
        C("parens", "(", "1", ")", head="class A { int x = ", tail="; }\n"),
        C("interp", '$"{', "1", '}"', head="class A { string x = ", tail="; }\n", scanner=True),
        C("interp-unclosed", '$"{', head="class A { string x = ", scanner=True),
        C("raw-string-quotes", '"', "\nx\n", '"', head='class A { string x = ""', tail='""; }\n', scanner=True),
        C("raw-interp-braces", "{", '"', "}", head='class A { string x = $$"""', tail='"""; }\n', scanner=True),
        C("preproc-if", "#if A\n", "int y;\n", "#endif\n", head="class A {\n", tail="}\n", scanner=True)]),
    "php": ("<?php\n\nfunction keep()\n{\n    return 1;\n}\n", [
        C("parens", "(", "1", ")", head="$x = ", tail=";\n"),
        C("arrays", "[", "1", "]", head="$x = ", tail=";\n"),
        C("string-interp", '"{$a[', "1", ']}"', head="$x = ", tail=";\n", scanner=True),
        C("heredocs", "<<<E@I@\nx\nE@I@\n, ", "1);\n", head="f(", scanner=True),
        C("heredocs-unclosed", "<<<E@I@\n", scanner=True, head="$x = "),
        C("nowdocs", "<<<'E@I@'\nx\nE@I@\n, ", "1);\n", head="f(", scanner=True)]),
    "scala": ("object Keep { def keep(): Int = 1 }\n", [
        C("parens", "(", "1", ")", head="val x = ", tail="\n"),
        C("interp", 's"${', "1", '}"', head="val x = ", tail="\n", scanner=True),
        C("interp-unclosed", 's"${', head="val x = ", scanner=True),
        C("nested-comments", "/*", "c", "*/", tail="\n"),
        C("indentation", "@S@object A@I@:\n", "@S@val x = 1\n", scanner=True),
        C("multiline-strings", '"""a""" + ', '"b"', head="val x = ", tail="\n", scanner=True)]),
    "swift": ("func keep() -> Int { return 1 }\n", [
        C("parens", "(", "1", ")", head="let x = ", tail="\n"),
        C("nested-comments", "/*", "c", "*/", tail="\n", scanner=True),
        C("nested-comments-unclosed", "/*", scanner=True),
        C("raw-string-hashes", "#", '"x"', "#", head="let s = ", tail="\n", scanner=True),
        C("hashes", "#", scanner=True),
        C("interp", '"\\(', "1", ')"', head="let s = ", tail="\n", scanner=True)]),
    "kotlin": ("fun keep(): Int { return 1 }\n", [
        C("parens", "(", "1", ")", head="val x = ", tail="\n"),
        C("string-interp", '"${', "1", '}"', head="val s = ", tail="\n", scanner=True),
        C("string-interp-unclosed", '${"', head='val s = "', scanner=True),
        C("raw-string-interp", '"""${', "1", '}"""', head="val s = ", tail="\n", scanner=True),
        C("nested-comments", "/*", "c", "*/", tail="\n", scanner=True),
        C("nested-comments-unclosed", "/*", scanner=True)]),
    "bash": ("keep() { echo 1; }\n", [
        C("command-subst", '"$(', "echo", ')"', head="x=", tail="\n", scanner=True),
        C("expansions", "${a:-", "b", "}", head="x=", tail="\n", scanner=True),
        C("arithmetic", "$((", "1", "))", head="x=", tail="\n"),
        C("heredocs", "<<E@I@ ", "\n", "x\nE@I@\n", head="cat ", order="same", scanner=True),
        C("heredocs-unclosed", "<<E@I@ ", "\n", head="cat ", scanner=True),
        C("subshells", "(", "true", ")", tail="\n"),
        C("if-fi", "if true; then\n", "true\n", "fi\n")]),
    "css": (".keep { color: red; }\n", [
        C("nested-rules", "a{", "color: red;", "}", tail="\n", scanner=True),
        C("functions", "calc(", "1px", ")", head="b { width: ", tail="; }\n"),
        C("descendants", "a ", "b { color: red; }\n", scanner=True),
        C("pseudo-classes", "a:hover", " { color: red; }\n", scanner=True),
        C("comments", "/* c */\n")]),
    "haskell": ("keep x = x + 1\n", [
        C("parens", "(", "1", ")", head="f = ", tail="\n", scanner=True),
        C("lists", "[", "1", "]", head="f = ", tail="\n", scanner=True),
        C("do-layout", "do\n@N@", "1\n", head="f = ", scanner=True),
        C("let-layout", "let a@I@ = 1 in\n@N@", "1\n", head="f =\n  ", scanner=True),
        C("nested-comments", "{-", "c", "-}", tail="\n", scanner=True),
        C("nested-comments-unclosed", "{-", scanner=True)]),
    "elixir": ("defmodule Keep do\n  def keep, do: 1\nend\n", [
        C("string-interp", '"#{', "1", '}"', head="x = ", tail="\n", scanner=True),
        C("sigil-parens", "~s(", "x", ")", head="x = ", tail="\n", scanner=True),
        C("heredocs", '"""\nx\n"""\n', scanner=True),
        C("do-end", "if x do\n", "1\n", "end\n"),
        C("lists", "[", "1", "]", head="x = ", tail="\n")]),
    "lua": ("function keep() return 1 end\n", [
        C("long-string-level", "=", "[x]", "=", head="s = [", tail="]\n", scanner=True),
        C("long-comment-level", "=", "[c]", "=", head="--[", tail="]\n", scanner=True),
        C("long-strings", "[[x]] .. ", "''", head="s = ", tail="\n", scanner=True),
        C("tables", "{", "1", "}", head="t = ", tail="\n"),
        C("functions", "function() return ", "1", " end", head="f = ", tail="\n")]),
    "r": ("keep <- function() 1\n", [
        C("parens", "(", "1", ")", head="x <- ", tail="\n", scanner=True),
        C("braces", "{", "1", "}", head="x <- ", tail="\n", scanner=True),
        C("double-brackets", "a[[", "1", "]]", head="x <- ", tail="\n", scanner=True),
        C("brackets", "a[", "1", "]", head="x <- ", tail="\n", scanner=True),
        C("raw-string-dashes", "-", "(x)", "-", head='x <- r"', tail='"\n', scanner=True),
        C("parens-unclosed", "(", head="x <- ", scanner=True)]),
    "ocaml": ("let keep () = 1\n", [
        C("parens", "(", "1", ")", head="let x = ", tail="\n"),
        C("nested-comments", "(*", "c", "*)", tail="\n", scanner=True),
        C("nested-comments-unclosed", "(*", scanner=True),
        C("quoted-strings", "{a@I@|x|a@I@} ^ ", '""', head="let x = ", tail="\n", scanner=True),
        C("begin-end", "begin ", "1", " end", head="let x = ", tail="\n")]),
    "ocaml_interface": ("val keep : int\n", [
        C("parens", "(", "int", ")", head="val x : ", tail="\n"),
        C("nested-comments", "(*", "c", "*)", tail="\n", scanner=True),
        C("nested-comments-unclosed", "(*", scanner=True),
        C("signatures", "module M : sig ", "val x : int", " end", tail="\n")]),
    "erlang": ("keep() -> 1.\n", [
        C("parens", "(", "1", ")", head="f() -> ", tail=".\n"),
        C("tuples", "{", "1", "}", head="f() -> ", tail=".\n"),
        C("lists", "[", "1", "]", head="f() -> ", tail=".\n"),
        C("begin-end", "begin ", "1", " end", head="f() -> ", tail=".\n"),
        C("triple-strings", '"""\nx\n""" ', head="f() -> ", tail="1.\n", scanner=True)]),
    "julia": ("function keep()\n  1\nend\n", [
        C("parens", "(", "1", ")", head="x = ", tail="\n", scanner=True),
        C("nested-comments", "#=", "c", "=#", tail="\n", scanner=True),
        C("nested-comments-unclosed", "#=", scanner=True),
        C("string-interp", '"$(', "1", ')"', head="x = ", tail="\n", scanner=True),
        C("command-interp", "`$(", "1", ")`", head="x = ", tail="\n", scanner=True),
        C("triple-strings", '"""a""" * ', '""', head="x = ", tail="\n", scanner=True),
        C("begin-end", "begin\n", "1\n", "end\n")]),
    "zig": ("fn keep() i32 {\n    return 1;\n}\n", [
        C("parens", "(", "1", ")", head="const x = ", tail=";\n"),
        C("blocks", "blk: {", "break :blk 1;", "}", head="const x = ", tail=";\n")]),
    "clojure": ("(defn keep [] 1)\n", [
        C("lists", "(", "1", ")", tail="\n"),
        C("vectors", "[", "1", "]", tail="\n"),
        C("maps", "{:a ", "1", "}", tail="\n"),
        C("quotes", "'", "a", tail="\n"),
        C("metadata", "^:m ", "a", tail="\n")]),
    "nix": ("{ keep = 1; }\n", [
        C("string-interp", '"${', "a", '}"', head="x: ", tail="\n", scanner=True),
        C("indented-interp", "''${", "a", "}''", head="x: ", tail="\n", scanner=True),
        C("attrsets", "{ a = ", "1", "; }", head="x: ", tail="\n"),
        C("paths", "./a/${", "b", "}", head="x: ", tail="\n", scanner=True),
        C("string-interp-unclosed", '"${', head="x: ", scanner=True)]),
    "groovy": ("def keep() { return 1 }\n", [
        C("parens", "(", "1", ")", head="def x = ", tail="\n"),
        C("gstring-interp", '"${', "1", '}"', head="def x = ", tail="\n"),
        C("closures", "{ -> ", "1", " }", head="def x = ", tail="\n"),
        C("generics", "A<", "B", ">", head="", tail=" x\n")]),
    "objc": ("@interface Keep\n@end\n", [
        C("messages", "[", "a", " b]", head="int x = ", tail=";\n"),
        C("blocks", "^{", "", "}", head="id x = ", tail=";\n"),
        C("parens", "(", "1", ")", head="int x = ", tail=";\n")]),
    "dart": ("class Keep {}\n", [
        C("string-interp", '"${', "1", '}"', head="var x = ", tail=";\n", scanner=True),
        C("string-interp-unclosed", '"${', head="var x = ", scanner=True),
        C("nested-comments", "/*", "c", "*/", tail="\n", scanner=True),
        C("nested-comments-unclosed", "/*", scanner=True),
        C("parens", "(", "1", ")", head="var x = ", tail=";\n"),
        C("generics", "A<", "B", ">", head="", tail=" x;\n")]),
    "graphql": ("type Keep { a: Int }\n", [
        C("selections", "{ a ", "b", " }", head="query Q ", tail="\n"),
        C("list-types", "[", "Int", "]", head="type T { a: ", tail=" }\n"),
        C("objects", "{a: ", "1", "}", head="query Q { f(x: ", tail=") }\n")]),
    "prisma": ("model Keep {\n  id Int @id\n}\n", [
        C("call-args", "f(", "1", ")", head="model A {\n  id Int @default(", tail=")\n}\n"),
        C("arrays", "[", "1", "]", head="model A {\n  id Int @default(", tail=")\n}\n")]),
    "svelte": ('<div class="keep">x</div>\n', [
        C("tags", "<div>", "x", "</div>", tail="\n", scanner=True),
        C("custom-tags", "<t@I@>", "x", "</t@I@>", tail="\n", scanner=True),
        C("unclosed-tags", "<p@I@>", "x", tail="\n", scanner=True),
        C("if-blocks", "{#if a}", "x", "{/if}", tail="\n", scanner=True),
        C("each-blocks", "{#each a as b}", "x", "{/each}", tail="\n", scanner=True),
        C("mustaches", "{(", "1", ")}", tail="\n", scanner=True)]),
    "hcl": ('resource "a" "keep" {\n  x = 1\n}\n', [
        C("heredocs", "a@I@ = <<EOF\nx\nEOF\n", scanner=True),
        C("heredocs-unclosed", "a@I@ = <<EOF\n", scanner=True),
        C("template-interp", '"${', "1", '}"', head="x = ", tail="\n", scanner=True),
        C("template-directives", "%{ if a }", "x", "%{ endif }", head='x = "', tail='"\n', scanner=True),
        C("blocks", "b {\n", "x = 1\n", "}\n"),
        C("parens", "(", "1", ")", head="x = ", tail="\n")]),
    "html": ('<div id="keep">x</div>\n', [
        C("tags", "<div>", "x", "</div>", tail="\n", scanner=True),
        C("custom-tags", "<t@I@>", "x", "</t@I@>", tail="\n", scanner=True),
        C("long-custom-tags", "<custom-element-@I@>", "x", tail="\n", scanner=True),
        C("unclosed-tags", "<p>", "x", tail="\n", scanner=True),
        C("comments", "<!-- c -->\n", scanner=True),
        C("scripts", "<script>x</script>\n", scanner=True)]),
    "json": ('{"keep": 1}\n', [
        C("arrays", "[", "1", "]", head='{"a": ', tail="}\n"),
        C("objects", '{"a": ', "1", "}", head='{"a": ', tail="}\n")]),
    "yaml": ("keep: 1\n", [
        C("sequence-markers", "- ", "a\n", head="x:\n", scanner=True),
        C("indentation", "@S@k@I@:\n", "@S@v\n", scanner=True),
        C("sequence-indentation", "@S@- k@I@:\n", "@S@  v\n", head="x:\n", scanner=True),
        C("flow-sequences", "[", "a", "]", head="x: ", tail="\n", scanner=True),
        C("flow-maps", "{a: ", "b", "}", head="x: ", tail="\n", scanner=True),
        C("explicit-keys", "? ", "a\n", head="x:\n", scanner=True),
        C("block-scalars", "a@I@: |\n  x\n", scanner=True),
        C("anchors", "a@I@: &a@I@ x\n", scanner=True)]),
    "cmake": ("function(keep)\nendfunction()\n", [
        C("bracket-level", "=", "[x]", "=", head="set(x [", tail="])\n", scanner=True),
        C("bracket-comment-level", "=", "[c]", "=", head="#[", tail="]\n", scanner=True),
        C("parens", "(", "a", ")", head="set(x ", tail=")\n"),
        C("variable-refs", "${a", "", "}", head="set(x ", tail=")\n"),
        C("if-endif", "if(a)\n", "set(x 1)\n", "endif()\n")]),
    "make": ("keep:\n\techo 1\n", [
        C("variable-refs", "$(a", "", ")", head="x := ", tail="\n"),
        C("conditionals", "ifeq (a,b)\n", "x := 1\n", "endif\n"),
        C("defines", "define v@I@\nx\nendef\n")]),
}


@dataclass
class Row:
    grammar: str
    construct: Construct
    path: str
    runs: list = field(default_factory=list)  # one dict per depth, caller and call


class Sweep:
    def __init__(self, opts, cache_dir):
        self.opts = opts
        self.env = common.module_env(opts.module_path, cache_dir)
        self.env["QUORVEL_NO_MARKER"] = "1"

    def depths(self, row: Row) -> list[int]:
        marker, _ = GRAMMARS[row.grammar]
        wanted = self.opts.depths or [1 << k for k in range(MAX_EXPONENT + 1)]
        return row.construct.depths_within(marker, wanted, self.opts.size_cap)

    def sweep(self, row: Row, caller: str, depths: list[int] | None = None) -> list[dict]:
        """Every depth of the row's ladder, each read by every call from the
        caller: one child for the whole ladder, a new one after an input that
        ends it. The inputs take turns as the staged change of one
        repository: the child writes and stages each before its calls."""
        marker, _ = GRAMMARS[row.grammar]
        depths = depths or self.depths(row)
        if not depths:
            return []
        with common.Scratch(row.grammar) as tmp:
            repo = tmp / "repo"
            common.make_repo(repo, {row.path: "x\n"}, {})
            # One input per depth and call (all the calls of a depth at once
            # from the "side" caller): an input that ends its child takes
            # none of the others with it.
            groups = [[c] for c in self.opts.calls] if caller != "side" else [self.opts.calls]
            inputs, shapes = [], []
            for depth in depths:
                text = row.construct.text(marker, depth)
                source = tmp / f"{depth}.input"
                source.write_text(text)
                for calls in groups:
                    shapes.append((depth, len(text), calls))
                    inputs.append((repo, common.call_args(self.opts, calls, common.CALLERS[caller], "staged",
                                                          self.opts.cancel_at, source=str(source), path=row.path)))
            wall = len(groups[0]) * (self.opts.timeout + common.LATE_SECS) + self.opts.grace
            results = common.run_children(inputs, _STAGE + common.RUN_CALLS, env=self.env,
                                          as_limit_mib=self.opts.as_limit, wall_secs=wall)
        runs = []
        for (depth, size, calls), res in zip(shapes, results):
            growth = res.out.get("peak_in", 0) - res.out.get("rss0", 0)
            bound = max(self.opts.mem_floor, self.opts.mem_factor * size / common.MIB)
            for record in common.call_records(res, calls, caller):
                verdict = record.get("ended") or common.call_failure(record)
                grown, growth = growth, record.get("peak_mib", 0) - res.out.get("rss0", 0)
                # Calls side by side hold their peaks at once: only a call's
                # own peak is held to the bound.
                if verdict is None and caller != "side" and growth > bound >= grown:
                    verdict = "over-memory"
                runs.append({"depth": depth, "bytes": size, "caller": caller, "call": record["call"],
                             "outcome": verdict or record.get("status", "-"), "failed": verdict is not None,
                             "secs": record.get("secs", res.secs), "peak_mib": record.get("peak_mib"),
                             "stderr": record.get("stderr", "")})
        if self.opts.progress:
            failed = [r for r in runs if r["failed"]]
            print(f"  {row.grammar} {row.construct.name} {caller}: {len(runs)} runs"
                  + (f", {len(failed)} failing, first {describe(failed[0])}" if failed else ""),
                  file=sys.stderr, flush=True)
        return runs

    def table_row(self, row: Row) -> tuple[list[str], bool]:
        if not row.runs:
            return [row.grammar, row.construct.name, "-", "-", "-", "no depth fits the cap", "-", "-", "-", "-"], False
        parsed = [r["depth"] for r in row.runs if r["outcome"] == "parsed"]
        failing = sorted((r for r in row.runs if r["failed"]), key=lambda r: r["depth"])
        largest = max(r["depth"] for r in row.runs)
        at_largest = [r for r in row.runs if r["depth"] == largest]
        worst = next((r for r in at_largest if r["failed"]), None) or next(
            (r for r in at_largest if r["call"] == "locate"), at_largest[0])
        peaks = [r["peak_mib"] for r in row.runs if r["peak_mib"] is not None]
        cells = [row.grammar, row.construct.name, str(max(parsed)) if parsed else "none", str(largest),
                 str(at_largest[0]["bytes"]), f"{worst['outcome']} ({worst['caller']} {worst['call']})",
                 f"{max(peaks):.0f}" if peaks else "-", f"{max(r['secs'] for r in row.runs):.2f}", str(len(failing)),
                 describe(failing[0]) if failing else "-"]
        return cells, bool(failing)


def describe(run: dict) -> str:
    return f"{run['depth']} {run['caller']} {run['call']} {run['outcome']}"


# Before the calls of an input: its text becomes the staged changed file
# (kept when the previous input was the same text).
_STAGE = """
import subprocess
if state.get("staged") != args["source"]:
    with open(args["source"], "rb") as source, open(root + "/" + args["path"], "wb") as changed:
        changed.write(source.read())
    subprocess.run(["git", "add", "--", args["path"]], cwd=root, check=True, stdout=subprocess.DEVNULL)
    state["staged"] = args["source"]
"""

HEADER = ["grammar", "construct", "deepest parsed", "largest", "bytes", "outcome at largest", "peak MiB", "secs",
          "failing runs", "first failing run (depth caller call outcome)"]


def parse_args(argv):
    cap = common.file_caps()[1]
    p = argparse.ArgumentParser(prog="sweep grammars", description=__doc__.split("\n\n")[0])
    p.add_argument("--grammars", help="comma-separated grammar keys (default: every grammar of the registry)")
    p.add_argument("--external", action="store_true",
                   help="only the grammars with an external scanner, and their constructs that reach it")
    p.add_argument("--constructs", help="comma-separated construct names")
    p.add_argument("--depths", help="comma-separated depths (default: every power of two, 2^0..2^17)")
    common.add_call_options(p, timeout=10, callers=",".join(common.CALLERS))
    p.add_argument("--cancel-at", type=float,
                   help="cancel every call at this many seconds (default: only the calls without a timeout, at it)")
    p.add_argument("--jobs", type=int, default=2, help="children run side by side (default 2)")
    p.add_argument("--as-limit", type=int, default=2048,
                   help="address space a child may map above the imported module, MiB (default 2048)")
    p.add_argument("--grace", type=float, default=10.0,
                   help="a child is killed when an input's calls run this many seconds past their limits (default 10)")
    p.add_argument("--size-cap", type=int, default=cap,
                   help=f"largest input in bytes (default {cap}, the changed-file cap)")
    p.add_argument("--mem-factor", type=float, default=300.0,
                   help="a run fails when its peak grows above the baseline by more than this many times the input")
    p.add_argument("--mem-floor", type=float, default=512.0, help="... and by more than this many MiB (default 512)")
    p.add_argument("--module-path", help="directory holding the _quorvel module to import (default: PYTHONPATH)")
    p.add_argument("--findings", help="append the failing rows to this file")
    p.add_argument("--json", help="write every run of every row to this file as JSON")
    p.add_argument("--progress", action="store_true", help="print each row and caller on stderr as it ends")
    p.add_argument("--list", action="store_true", help="list the grammars and constructs and exit")
    opts = p.parse_args(argv)
    common.check_call_options(p, opts)
    opts.depths = sorted({int(d) for d in opts.depths.split(",")}) if opts.depths else None
    return opts


def select_rows(opts) -> tuple[list[Row], list[str]]:
    """The rows to run, and the registry's grammars that have no constructs."""
    registry = common.grammar_keys()
    extensions = common.grammar_extensions()
    with_scanner = common.grammars_with_scanner()
    missing = [g for g in registry if g not in GRAMMARS or g not in extensions]
    keys = registry
    if opts.grammars:
        wanted = opts.grammars.split(",")
        unknown = [g for g in wanted if g not in registry]
        if unknown:
            raise SystemExit(f"unknown grammars: {','.join(unknown)} (registry: {','.join(registry)})")
        keys = [g for g in registry if g in wanted]
    if opts.external:
        keys = [g for g in keys if g in with_scanner]
    names = set(opts.constructs.split(",")) if opts.constructs else None
    rows = []
    for g in keys:
        if g in missing:
            continue
        for c in GRAMMARS[g][1]:
            if (names is None or c.name in names) and (not opts.external or c.scanner):
                rows.append(Row(g, c, f"sweep/input{extensions[g]}"))
    return rows, missing


def main(argv: list[str]) -> int:
    opts = parse_args(argv)
    rows, missing = select_rows(opts)
    if opts.list:
        for r in rows:
            print(f"{r.grammar:12} {r.construct.name:28} {r.path}{'  (scanner)' if r.construct.scanner else ''}")
        return 0
    common.limit_own_memory()
    with common.Scratch("caches") as caches:
        return run(opts, rows, missing, Sweep(opts, caches))


def run(opts, rows: list[Row], missing: list[str], sweep: Sweep) -> int:
    started = time.monotonic()
    # The calls' own level: a one-line file of the first grammar.
    probe = Row("python", Construct("baseline", "x = 1\n"), "sweep/input.py")
    base = sweep.sweep(probe, "main", [1])
    if not base or any(r["failed"] for r in base):
        print(f"the module does not run: {base}", file=sys.stderr)
        return 2
    print(f"{len(rows)} rows, each by {','.join(opts.calls)} from {','.join(opts.callers)}; "
          f"address-space budget {opts.as_limit} MiB, timeout {opts.timeout:g} s"
          + (f", cancel at {opts.cancel_at:g} s" if opts.cancel_at is not None else ""), flush=True)
    jobs = [(row, caller) for row in rows for caller in opts.callers]
    with ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        for (row, _), runs in zip(jobs, pool.map(lambda job: sweep.sweep(*job), jobs)):
            row.runs += runs
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump([{"grammar": row.grammar, "construct": row.construct.name, "runs": row.runs} for row in rows],
                      f, indent=1)
    unlisted = [[g, "(no constructs)", "-", "-", "-", "grammar without a row in the sweep table", "-", "-", "-", "-"]
                for g in missing]
    return common.report(HEADER, [sweep.table_row(row) for row in rows], unlisted, findings=opts.findings,
                         title="sweep grammars", started=started)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
