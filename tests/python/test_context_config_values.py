"""Values of environment files and scripts, Kubernetes Secrets (YAML and
JSON) and kustomize secret literals never leave the engine in a document,
whatever brought their fragments in: a changed Dockerfile pulls in the env
files it copies, a changed Deployment names its Secret, and a change to those
files themselves shows them as changed code. Keys stay, and `redactions`
counts the values."""
import json

import pytest

import _quorvel as q

FILES = {
    "Dockerfile": ("FROM python:3.12-slim\nWORKDIR /srv\nCOPY .env prod.env /srv/\nCOPY app /srv/app\n"
                   "ENV APP_MODE=production\nCMD [\"python\", \"-m\", \"app.main\"]\n"),
    ".env": "# local settings\nDB_PASSWORD=hunter2-local-pass\nAPI_TOKEN=\"tok-local-2b9f\"\n",
    "prod.env": ("export REDIS_URL=redis://svc:redis-pass-77@cache:6379\n"
                 "SIGNING_KEY='first-line-of-key\nsecond-line-of-key'\nDEBUG: false-flag-value\n"),
    ".envrc": "export STRIPE_KEY=stripe-live-5521\n",
    "app/main.py": "import os\n\n\ndef main():\n    return os.environ['DB_PASSWORD']\n",
    "k8s/deployment.yaml": ("apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n"
                            "  template:\n    spec:\n      containers:\n        - name: web\n"
                            "          image: web:1.0\n          env:\n            - name: API_TOKEN\n"
                            "              valueFrom:\n                secretKeyRef:\n"
                            "                  name: web-secrets\n                  key: api_token\n"
                            "          envFrom:\n            - secretRef:\n                name: web-secrets\n"),
    "k8s/secret.yaml": ("apiVersion: v1\nkind: Secret\nmetadata:\n  name: web-secrets\ntype: Opaque\n"
                        "data:\n  db_password: aHVudGVyMi1rOHMtcGFzcw==\n\nstringData:\n"
                        "  api_token: k8s-token-31337\n  config.json: |\n"
                        "    {\"nested\": \"block-scalar-secret\"}\n"),
    "k8s/secret.json": ('{\n  "apiVersion": "v1",\n  "kind": "Secret",\n  "metadata": {"name": "json-secrets"},\n'
                        '  "data": {\n    "db_password": "anNvbi1zZWNyZXQtZGI=",\n    "api_token": "json-token-8080"\n'
                        '  },\n  "stringData": {"cert": "json-string-data-cert"}\n}\n'),
    "kustomization.yaml": ("resources:\n- k8s/deployment.yaml\nconfigMapGenerator:\n- name: settings\n  literals:\n"
                           "  - MODE=generator-visible-mode\nsecretGenerator:\n- name: web-secrets\n  literals:\n"
                           "  - PASSWORD=kustomize-block-pass\n- name: flow-secrets\n"
                           "  literals: [API_KEY=kustomize-flow-key, USER=kustomize-flow-user]\n"),
    "env.sh": "#!/bin/sh\nexport SESSION_SECRET=env-sh-session-secret\nPLAIN_TOKEN=\"env-sh-plain-token\"\n",
    # Near misses: a ConfigMap in JSON, a script that is no environment script.
    "k8s/settings.json": ('{\n  "apiVersion": "v1",\n  "kind": "ConfigMap",\n  "metadata": {"name": "settings"},\n'
                          '  "data": {"LOG_LEVEL": "configmap-visible-level"}\n}\n'),
    "scripts/deploy.sh": "#!/bin/sh\nexport DEPLOY_TARGET=deploy-visible-target\nkubectl apply -k .\n",
}
VALUES = ["hunter2-local-pass", "tok-local-2b9f", "redis-pass-77", "first-line-of-key", "second-line-of-key",
          "false-flag-value", "stripe-live-5521", "aHVudGVyMi1rOHMtcGFzcw", "k8s-token-31337",
          "block-scalar-secret", "anNvbi1zZWNyZXQtZGI", "json-token-8080", "json-string-data-cert",
          "kustomize-block-pass", "kustomize-flow-key", "kustomize-flow-user", "env-sh-session-secret",
          "env-sh-plain-token", "env-sh-added-secret"]
VALUE_FILES = {".env", "prod.env", ".envrc", "k8s/secret.yaml", "k8s/secret.json", "kustomization.yaml", "env.sh"}
# What looks like a value of those files but is none: shown as it stands.
SHOWN = {"k8s/settings.json": "configmap-visible-level", "kustomization.yaml": "generator-visible-mode",
         "scripts/deploy.sh": "deploy-visible-target"}
MODES = ["ego", "ppr", "bm25", "rrf", "pit"]


@pytest.fixture(scope="module")
def repo(tmp_path_factory):
    from conftest import init_repo
    r = init_repo(tmp_path_factory.mktemp("config_values") / "repo")
    r.commit("initial", FILES)
    # HEAD~1..HEAD: the Dockerfile and the Deployment change.
    r.commit("deploy staging", {"Dockerfile": FILES["Dockerfile"].replace("production", "staging"),
                                "k8s/deployment.yaml": FILES["k8s/deployment.yaml"].replace("web:1.0", "web:1.1")})
    # HEAD..: the files holding the values change themselves, in the work tree.
    r.write_files({".env": FILES[".env"] + "EXTRA=added-later\n",
                   "prod.env": FILES["prod.env"].replace("DEBUG:", "VERBOSE:"),
                   "k8s/secret.yaml": FILES["k8s/secret.yaml"].replace("31337", "31337-rotated")
                                                            .replace("block-scalar-secret", "block-scalar-secret-2"),
                   "k8s/secret.json": FILES["k8s/secret.json"].replace("8080", "8080-rotated"),
                   "kustomization.yaml": FILES["kustomization.yaml"].replace("block-pass", "block-pass-2"),
                   "env.sh": FILES["env.sh"] + "export ADDED_SECRET=env-sh-added-secret\n",
                   "k8s/settings.json": FILES["k8s/settings.json"].replace("level", "level-2"),
                   "scripts/deploy.sh": FILES["scripts/deploy.sh"] + "echo deployed\n"})
    return r


def file_lines(repo, path, rev):
    text = repo.git("show", f"{rev}:{path}") if rev else (repo.path / path).read_text()
    return text.split("\n")


def shown_values(doc, repo, rev):
    """Checks every item of a value file line by line against the file: a line
    is shown as it stands, or as its key followed by markers, or emptied (the
    continuation of a masked value), and the item's lines lie within the
    file's own. Returns the fragments of value files and the number of
    markers shown."""
    text = json.dumps(doc)
    assert [v for v in VALUES if v in text] == []
    items, markers = [], 0
    for item in doc["fragments"]:
        if item["path"] not in VALUE_FILES or item.get("content") is None:
            continue
        items.append(item)
        lines = file_lines(repo, item["path"], rev)
        start, end = (int(n) for n in item["lines"].split("-"))
        assert 1 <= start <= end <= len(lines) and item["content"].count("\n") <= end - start + 1, item
        for k, line in enumerate(item["content"].split("\n")):
            original = lines[start - 1 + k] if start - 1 + k < len(lines) else ""
            if "[REDACTED:" in line:
                key, marker = line.split("[REDACTED:", 1)
                assert marker.split("]")[0] in ("env_value", "secret_data")
                assert original.startswith(key) and len(original) > len(key), (item, line)
                markers += line.count("[REDACTED:")
            else:
                assert line in (original, ""), (item, line)
    assert doc.get("redactions", {}).get("count", 0) == markers
    if markers:
        assert set(doc["redactions"]["categories"]) <= {"env_value", "secret_data"}
        assert "sanitization_redaction" in doc["coverage"]["limit_reasons"]
    return items, markers


@pytest.mark.parametrize("mode", MODES)
def test_values_pulled_in_by_a_change_elsewhere_are_masked(repo, mode):
    doc = q.build_diff_context(repo.root, "HEAD~1..HEAD", scoring_mode=mode, tau=0.0)
    shown_values(doc, repo, "HEAD")
    located = q.build_locate(repo.root, "HEAD~1..HEAD", scoring_mode=mode, tau=0.0)
    assert [v for v in VALUES if v in located] == []


def test_env_files_copied_by_the_dockerfile_show_their_keys(repo):
    # The default mode brings an env file in through the Dockerfile's edges.
    items, markers = shown_values(q.build_diff_context(repo.root, "HEAD~1..HEAD", tau=0.0), repo, "HEAD")
    assert {i["path"] for i in items} & {".env", "prod.env"} and markers > 0
    shown = "\n".join(i["content"] for i in items)
    assert "REDIS_URL=[REDACTED:env_value]" in shown or "DB_PASSWORD=[REDACTED:env_value]" in shown


@pytest.mark.parametrize("full", [False, True])
def test_changed_value_files_show_keys_only(repo, full):
    doc = q.build_diff_context(repo.root, "HEAD", full=full, tau=0.0)
    items, markers = shown_values(doc, repo, None)
    shown = "\n".join(i["content"] for i in items)
    for key in ["EXTRA=", "SIGNING_KEY=", "VERBOSE: ", "api_token: ", "config.json: "]:
        assert f"{key}[REDACTED:" in shown
    assert markers >= 5


def test_a_held_state_masks_the_same_way(repo):
    state = q.compute_scored_state(repo.root, "HEAD", scoring_mode="ego")
    held = q.select_with_params(state, tau=0.0)
    direct = q.build_diff_context(repo.root, "HEAD", scoring_mode="ego", tau=0.0)
    assert shown_values(held, repo, None) == shown_values(direct, repo, None)


def test_json_secrets_kustomize_literals_and_env_scripts_show_keys_only(repo):
    doc = q.build_diff_context(repo.root, "HEAD", full=True, tau=0.0)
    items, _ = shown_values(doc, repo, None)
    by_path = {}
    for item in items:
        by_path.setdefault(item["path"], []).append(item)
    assert {"k8s/secret.json", "kustomization.yaml", "env.sh"} <= set(by_path)
    shown = "\n".join(i["content"] for i in items)
    for key in ['"db_password": "', '"api_token": "', '{"cert": "', "  - PASSWORD=", "[API_KEY=", ", USER=",
                "export SESSION_SECRET=", "PLAIN_TOKEN=", "export ADDED_SECRET="]:
        assert f"{key}[REDACTED:" in shown, key
    # The Secret put together from its fragments reads back as JSON: same
    # keys, every data value masked.
    shown_lines = {}
    for item in by_path["k8s/secret.json"]:
        start, end = (int(n) for n in item["lines"].split("-"))
        for k, line in enumerate(item["content"].split("\n")[:end - start + 1]):
            shown_lines.setdefault(start + k, line)
    count = len(file_lines(repo, "k8s/secret.json", None))
    assert set(range(1, count)) <= set(shown_lines)
    secret = json.loads("\n".join(shown_lines[n] for n in range(1, count)))
    assert secret["kind"] == "Secret" and secret["metadata"] == {"name": "json-secrets"}
    assert secret["data"] == {"db_password": "[REDACTED:secret_data]", "api_token": "[REDACTED:secret_data]"}
    assert secret["stringData"] == {"cert": "[REDACTED:secret_data]"}
    # A ConfigMap in JSON, a configMapGenerator literal and another script's
    # export are no secrets.
    text = json.dumps(doc)
    assert [v for v in SHOWN.values() if v not in text] == []


# Secrets spelled otherwise than "kind: Secret" over block lines, which a YAML
# reader reads as the same document, and env scripts that set values through
# other builtins than export: (path, text, values that must not show, what
# must still show).
SPELLINGS = [
    ("k8s/json-secret.yaml",
     '{\n  "apiVersion": "v1",\n  "kind": "Secret",\n  "metadata": {"name": "api"},\n'
     '  "data": {"token": "anNvbi15YW1sLXRva2Vu"}\n}\n',
     ["anNvbi15YW1sLXRva2Vu"], ['"token"', '"metadata"']),
    ("k8s/quoted.yaml", '"kind": Secret\n"metadata": {name: db}\n"data":\n  password: cXVvdGVkLWtleXM=\n',
     ["cXVvdGVkLWtleXM="], ["password: [REDACTED:"]),
    ("k8s/tagged.yaml", "kind: !!str Secret\nstringData:\n  token: tagged-kind-token\n",
     ["tagged-kind-token"], ["token: [REDACTED:"]),
    ("k8s/list.yaml",
     "apiVersion: v1\nkind: List\nitems: [{kind: Secret, metadata: {name: a},\n"
     "  data: {key: Zmxvdy1saXN0LWtleQ==}}, {kind: ConfigMap, data: {mode: list-visible-mode}}]\n",
     ["Zmxvdy1saXN0LWtleQ=="], ["key: \"[REDACTED:", "list-visible-mode"]),
    ("deploy/secret.yaml.j2",
     "apiVersion: v1\nkind: Secret\nmetadata:\n  name: {{ app }}\nstringData:\n  password: jinja-template-pass\n",
     ["jinja-template-pass"], ["password: [REDACTED:", "name: {{ app }}"]),
    ("chart/secret.yml.tpl",
     "{{- if .Values.on }}\nkind: Secret\ndata:\n  token: Z28tdGVtcGxhdGUtdG9rZW4=\n{{- end }}\n",
     ["Z28tdGVtcGxhdGUtdG9rZW4="], ["token: [REDACTED:"]),
    ("conf/app-env.sh",
     "#!/bin/sh\ndeclare -x DB_PASS=declared-pass\nreadonly API_KEY=readonly-api-key\n"
     "declare -rx SIGNING=declared-rx-key\ndeclare -f helper\n",
     ["declared-pass", "readonly-api-key", "declared-rx-key"],
     ["declare -x DB_PASS=[REDACTED:", "readonly API_KEY=[REDACTED:", "declare -f helper"]),
]


@pytest.mark.parametrize("full", [False, True])
def test_secrets_as_a_yaml_reader_reads_them_and_shell_builtins_are_masked(git_repo, full):
    repo = git_repo({path: text.replace("\n", "\n# first\n", 1) for path, text, _, _ in SPELLINGS})
    repo.write_files({path: text for path, text, _, _ in SPELLINGS})
    doc = q.build_diff_context(repo.root, "HEAD", full=full, tau=0.0)
    text = json.dumps(doc)
    assert [v for _, _, values, _ in SPELLINGS for v in values if v in text] == []
    assert set(doc["redactions"]["categories"]) == {"env_value", "secret_data"}
    if not full:
        return  # the selection shows the lines around each change only
    shown = {}
    for item in doc["fragments"]:
        shown[item["path"]] = shown.get(item["path"], "") + "\n" + (item.get("content") or "")
    missing = [(path, k) for path, _, _, kept in SPELLINGS for k in kept if k not in shown.get(path, "")]
    assert missing == []


# Large configuration files whose every fragment a full context shows: a
# Secret whose data a scan must find, and a CI file that holds no secret.
LARGE = {
    "k8s/secret.yaml": lambda: "apiVersion: v1\nkind: Secret\nmetadata:\n  name: big\ndata:\n" + "".join(
        f"  key{i}: c2VjcmV0LXZhbHVl{i}\n" for i in range(8000)),
    ".gitlab-ci.yml": lambda: "stages: [test]\n" + "".join(
        f"job{i}:\n  stage: test\n  script:\n    - echo run {i}\n" for i in range(12000)),
}


@pytest.mark.parametrize("path", LARGE)
@pytest.mark.parametrize("stop", ["timeout", "cancel"])
def test_the_masking_of_a_large_file_keeps_to_the_deadline_and_the_cancel(git_repo, path, stop):
    # Each fragment of the file once scanned the whole file again: seconds
    # per megabyte squared, past the call's timeout and deaf to its token.
    import threading
    import time
    text = LARGE[path]()
    repo = git_repo({path: text, "app.py": "x = 1\n"})
    repo.write(path, text.replace("run 5\n", "run five\n").replace("key5:", "key5x:"))
    token = q.CancelToken()
    at_limit = []

    def limit():
        # The process's CPU time when the timeout is due or the cancel made:
        # a loaded machine stretches the wall time after it, not the work.
        at_limit.append(time.process_time())
        if stop == "cancel":
            token.cancel()
    timer = threading.Timer(2 if stop == "timeout" else 0.5, limit)
    timer.start()
    doc = token.scope(lambda: q.build_diff_context(repo.root, "HEAD", full=True, timeout=2 if stop == "timeout" else 30))
    cpu = time.process_time()
    timer.cancel()
    assert not at_limit or cpu - at_limit[0] < 1.0
    assert "c2VjcmV0LXZhbHVl" not in json.dumps(doc)
    if path == "k8s/secret.yaml":
        assert doc["redactions"]["categories"] == ["secret_data"]


# Values whose lines change, in files a YAML reader, a template engine or the
# shell reads otherwise than line by line: (path, text, values that must not
# show, text that must show as it stands). The commit before held
# "previous-value" in place of each value and of each shown word.
CHANGED_VALUES = [
    ("k8s/rotated.yaml",
     "apiVersion: v1\nkind: Secret\ndata:\n  user: YWRtaW4tdXNlcg==\n# rotated\n  password: c2hvd24tYWZ0ZXItY29tbWVudA==\n",
     ["YWRtaW4tdXNlcg==", "c2hvd24tYWZ0ZXItY29tbWVudA=="], ["  password: [REDACTED:"]),
    ("deploy/secret.yaml.j2",
     "apiVersion: v1\nkind: Secret\nstringData:\n{% if prod %}\n  password: jinja-if-pass\n{%- else %}\n"
     "  password: jinja-else-pass\n{# rotated #}\n  token: jinja-comment-token\n{% endif %}\n",
     ["jinja-if-pass", "jinja-else-pass", "jinja-comment-token"], ["  password: [REDACTED:", "  token: [REDACTED:"]),
    ("chart/secret.yml.tpl",
     "apiVersion: v1\nkind: Secret\nstringData:\n{{- if .Values.prod }}\n  token: go-if-token\n{{- end }}\n",
     ["go-if-token"], ["  token: [REDACTED:"]),
    ("chart/secret.yaml.gotmpl", "apiVersion: v1\nkind: Secret\nstringData:\n  token: gotmpl-token\n",
     ["gotmpl-token"], ["  token: [REDACTED:"]),
    ("k8s/next-line.yaml", "apiVersion: v1\nkind:\n  Secret\nstringData:\n  token: next-line-kind-token\n",
     ["next-line-kind-token"], ["token: [REDACTED:"]),
    ("k8s/folded.yaml", "apiVersion: v1\nkind: >-\n  Secret\nstringData:\n  token: folded-kind-token\n",
     ["folded-kind-token"], ["token: [REDACTED:"]),
    ("k8s/explicit.yaml", "apiVersion: v1\n? kind\n: Secret\nstringData:\n  token: explicit-kind-token\n",
     ["explicit-kind-token"], ["token: [REDACTED:"]),
    ("conf/ci-env.sh",
     "#!/bin/sh\nTOKEN+=append-token\n: ${CACHE_KEY:=default-assigned-key}\necho \"${SALT=unset-assigned-salt}\"\n"
     "[ -n \"$CI\" ] && export CI_TOKEN=after-and-token\ntest -f x || FALLBACK=after-or-secret\n"
     "cd /srv; LATE=after-semicolon-secret\nif true; then THEN_KEY=after-then-key; fi\n"
     "for f in a; do LOOP_KEY=after-do-key; done\nenv RUN_TOKEN=env-run-token ./run\n"
     "declare -r -x RO_TOKEN=declare-options-token\necho NAME=echo-shown-value\n[ \"$A\" == \"compare-shown\" ]\n",
     ["append-token", "default-assigned-key", "unset-assigned-salt", "after-and-token", "after-or-secret",
      "after-semicolon-secret", "after-then-key", "after-do-key", "env-run-token", "declare-options-token"],
     ["TOKEN+=[REDACTED:", ": ${CACHE_KEY:=[REDACTED:", "&& export CI_TOKEN=[REDACTED:", "env RUN_TOKEN=[REDACTED:",
      "declare -r -x RO_TOKEN=[REDACTED:", "echo-shown-value", "compare-shown"]),
    # The same comment and template lines in a ConfigMap: its values show.
    ("k8s/settings.yaml.j2",
     "apiVersion: v1\nkind: ConfigMap\ndata:\n# level\n{% if prod %}\n  LEVEL: configmap-shown-level\n{% endif %}\n",
     [], ["  LEVEL: configmap-shown-level"]),
]


@pytest.mark.parametrize("full", [False, True])
def test_changed_values_are_masked_as_their_reader_reads_them(git_repo, full):
    def previous(text, values):
        for v in values:
            text = text.replace(v, "previous-value")
        return text
    repo = git_repo({path: previous(text, hidden + [s.split(" ")[-1] for s in shown if "[REDACTED" not in s])
                     for path, text, hidden, shown in CHANGED_VALUES})
    repo.write_files({path: text for path, text, _, _ in CHANGED_VALUES})
    doc = q.build_diff_context(repo.root, "HEAD", full=full, tau=0.0)
    text = json.dumps(doc)
    assert [v for _, _, hidden, _ in CHANGED_VALUES for v in hidden if v in text] == []
    shown = {}
    for item in doc["fragments"]:
        shown[item["path"]] = shown.get(item["path"], "") + "\n" + (item.get("content") or "")
    missing = [(path, s) for path, _, _, kept in CHANGED_VALUES for s in kept if s not in shown.get(path, "")]
    assert missing == []
