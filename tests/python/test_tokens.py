"""count_tokens against the reference o200k_base encoder (the npm `tiktoken`
package run by Node.js), on real source files of several languages, Unicode
scripts, emoji, white-space runs, special-token texts, digits, contractions,
long single pieces and seeded random mixes of every character class the
pre-tokenization pattern tells apart."""
import base64
import json
import os
import random
import re
import subprocess
import sysconfig
from pathlib import Path

import pytest

import _quorvel as q
from conftest import require_tool

REPO = Path(__file__).resolve().parents[2]
TIKTOKEN = REPO / "node_modules" / "tiktoken"

# Reads a JSON list of texts on stdin, writes the list of their token counts.
NODE_COUNTER = """
const { get_encoding } = require(process.argv[1]);
const enc = get_encoding("o200k_base");
let data = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => { data += chunk; });
process.stdin.on("end", () => {
  const counts = JSON.parse(data).map((t) => enc.encode_ordinary(t).length);
  enc.free();
  process.stdout.write(JSON.stringify(counts));
});
"""

# One or more characters of each class that the pattern distinguishes.
CLASS_SAMPLES = (
    list("aAzZsStTmMdDlLrReEvV09'''/\\!?.,;:-_=+()[]{}<>\"#@$%^&*|~`")
    + [" ", " ", " ", "\t", "\r", "\n", "\r\n", "\x0b", "\x0c", "\x1c", "\x00"]
    # no-break, em, ideographic, next-line, Mongolian vowel separator (not
    # white space), Ogham, line separator, narrow no-break, zero width, BOM
    + ["\u00a0", "\u2003", "\u3000", "\u0085", "\u180e", "\u1680", "\u2028", "\u202f", "\u200b", "\ufeff"]
    # marks (Mn, Mc, Me), Lt, Lm, Lo, Nl, No, Nd, long s, Kelvin, emoji parts
    + ["\u0301", "\u0903", "\u20dd", "\u01c5", "\u02b0", "\u05d0", "\u4e2d", "\u2160", "\u00b2", "\u0660",
       "\u017f", "\u212a", "\U0001F600", "\u200d", "\U0001F469", "\U0001F3FD", "\ufffd", "\u00e9", "\u00c9",
       "\u0130", "\u03a3", "\u03c3", "\uac00", "\u0e01", "\u0915", "\U00010D4A"]
)


def _source_files() -> list[tuple[str, str]]:
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    paths = [
        stdlib / "textwrap.py", stdlib / "json" / "decoder.py", stdlib / "string.py",
        stdlib / "encodings" / "cp1252.py", stdlib / "encodings" / "koi8_r.py",
        Path("/usr/include/stdio.h"), Path("/usr/include/string.h"),
        TIKTOKEN / "tiktoken_bg.cjs", REPO / "node_modules" / "tree-sitter" / "index.js",
    ]
    files = [(str(p), p.read_text(encoding="utf-8", errors="replace")) for p in paths if p.is_file()]
    assert len(files) >= 6, "too few source files found for the oracle table"
    js = "".join(text for name, text in files if name.endswith((".js", ".cjs")))
    minified = re.sub(r"\s+", " ", re.sub(r"//[^\n]*", "", js))
    crlf = files[0][1].replace("\n", "\r\n")
    return files + [("minified JS line", minified), ("CRLF source", crlf)]


def _table() -> list[tuple[str, str]]:
    rng = random.Random(20240611)
    cases = _source_files() + [
        ("greek", "Η γρήγορη καφέ αλεπού πηδάει πάνω από τον τεμπέλη σκύλο. ΣΊΣΥΦΟΣ σοφός"),
        ("cyrillic", "Съешь же ещё этих мягких французских булок, да выпей чаю. ПРИВЕТ Мир"),
        ("arabic", "نص حكيم له سر قاطع وذو شأن عظيم مكتوب على ثوب أخضر ومغلف بجلد أزرق ١٢٣٤"),
        ("hebrew", "דג סקרן שט בים מאוכזב ולפתע מצא חברה"),
        ("devanagari", "ऋषियों को सताने वाले दुष्ट राक्षसों के राजा रावण का सर्वनाश करने वाले विष्णुवतार भगवान श्रीराम"),
        ("thai", "เป็นมนุษย์สุดประเสริฐเลิศคุณค่า กว่าบรรดาฝูงสัตว์เดรัจฉาน"),
        ("cjk", "我能吞下玻璃而不伤身体。私はガラスを食べられます。それは私を傷つけません。"),
        ("hangul", "나는 유리를 먹을 수 있어요. 그래도 아프지 않아요"),
        ("combining", "e\u0301te\u0301 Zalgo: Z\u0351\u036b\u0343a\u0352l\u0354g\u0313o \u0301A\u0301."),
        ("unicode 16 letters", "Garay \U00010D4A\U00010D50\U00010D5D Todhri \U000105C0\U000105C1 ok"),
        ("emoji", "I \u2764\ufe0f it \U0001F600\U0001F600 \U0001F44D\U0001F3FD done \U0001F1E9\U0001F1EA 1\ufe0f\u20e3"),
        ("zwj sequences", "\U0001F468\u200d\U0001F469\u200d\U0001F467\u200d\U0001F466 \U0001F469\U0001F3FD\u200d\U0001F4BB"
                          "\U0001F3F3\ufe0f\u200d\U0001F308"),
        ("white space runs", "a" + " " * 300 + "b\t\t\t\r\n\r\n\r\n    \n\n  c \u00a0\u00a0 d\u2003\u3000\u0085e"
                             "\u180e\u180e f \u1680\u2028\u2029 g\r\r\r\n \n \t \r\n"),
        ("trailing spaces", "x = 1    \n    \n\t\n" + " " * 50),
        ("special tokens", "<|endoftext|> text <|endofprompt|><|fim_prefix|><|im_start|>user<|im_end|>"),
        ("digits", "1234567890 12 3 45678 0x1F2E 3.14159 1e-10 ٠١٢٣٤٥٦ ²³⁴ ⅧⅫ ①②③ 9999999"),
        ("contractions", "DON'T I'm he's we'RE they'LL you'Ve it'D 's 't 're 've 'm 'll 'd ''s "
                         "cat's dog’s CAN'T won't O'Neil rock'n'roll x'ſ he'dog they'llama we'remix "
                         "I'mean it'sand you'vest DON'TALK"),
        ("case runs", "HTTPServer getHTTPResponseCode XMLHttpRequest ABC abc AbC aBC ǅemal ʰab"),
        ("long lowercase piece", "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(6000))),
        ("long repeated letter", "a" * 5000),
        ("long punctuation piece", "".join(rng.choice("!#$%&*()[]{};:,.<>?|-=+") for _ in range(4000))),
        ("long bracket pieces", "x = " + "[" * 6000 + "1" + "]" * 6000 + "\n"),
        ("base64 blob", base64.b64encode(rng.randbytes(6000)).decode()),
        ("long digits", "".join(rng.choice("0123456789") for _ in range(3000))),
        ("control characters", "\x00\x01\x1b[31mred\x1b[0m\x7f\x1c\x1d\x1e\x1f end"),
    ]
    for i in range(400):
        n = rng.randint(1, 80)
        cases.append((f"random mix {i}", "".join(rng.choice(CLASS_SAMPLES) for _ in range(n))))
    return cases


def _reference_counts(texts: list[str]) -> list[int]:
    done = subprocess.run(
        [require_tool("node"), "-e", NODE_COUNTER, str(TIKTOKEN)],
        input=json.dumps(texts), capture_output=True, text=True, check=True, timeout=300,
    )
    return json.loads(done.stdout)


def test_count_tokens_matches_reference_o200k_base():
    assert os.environ.get("QUORVEL_TOKEN_SAFETY_FACTOR") in (None, "", "1", "1.0"), \
        "the comparison needs the plain count (safety factor 1.0)"
    table = _table()
    reference = _reference_counts([text for _, text in table])
    assert len(reference) == len(table)
    mismatches = [
        f"{label}: {got} != reference {want} ({text[:60]!r})"
        for (label, text), want in zip(table, reference)
        if (got := q.count_tokens(text)) != want
    ]
    assert not mismatches, "\n".join(mismatches)
    assert q.count_tokens("") == 0
