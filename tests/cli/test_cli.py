"""The quorvel-passport command, run end to end through its ``main``.

Real credentials from the test issuer, real Falcon-1024 verification, and
a loopback issuer server for the commands that fetch. The command runs
in-process through ``cli.main``; a real process only where the process is
the point: the ``-m`` entry points, the console script, an interpreter
exiting with a fetch still running, Ctrl-C.
"""

from __future__ import annotations

import base64
import io
import json
import os
import pty
import re
import shlex
import signal
import socket
import subprocess
import sys
import tomllib
from datetime import timedelta
from pathlib import Path

import pytest
from conftest import VERDICT_CLAIMS, VERDICT_FIELDS

import quorvel_trellane
import quorvel_trellane.passport
from quorvel_trellane import cli
from quorvel_trellane._internal.components import DEMO_HINT, PASSPORT_HINT
from quorvel_trellane.testing import Issuer, IssuerServer, b64u, issue_credential, tamper

ROOT = Path(__file__).resolve().parents[2]
# The subprocesses import the package this test run imports: the checkout's
# src/ in a developer build, the installed copy under ./scripts/test.
PACKAGE_ROOT = Path(quorvel_trellane.__file__).resolve().parents[1]
ENV_VAR = "QUORVEL_AGENT_PASSPORT"
AGENT = "did:web:agents.example.com:shopper-7"
ISSUER_DID = "did:web:issuer.example.org"


def run_cli(
    *args: str,
    stdin: str | None = None,
    env: dict[str, str] | None = None,
    module: str | None = None,
    cwd: Path | None = None,
) -> subprocess.CompletedProcess[str]:
    """The command's exit status and output: through ``cli.main``, or with
    ``module``, from ``python -m module`` in a process of its own."""
    if module is not None:
        environ = {k: v for k, v in os.environ.items() if k != ENV_VAR}
        environ["PYTHONPATH"] = os.pathsep.join([str(PACKAGE_ROOT), environ.get("PYTHONPATH", "")])
        environ.update(env or {})
        return subprocess.run(
            [sys.executable, "-m", module, *args],
            input=stdin,
            capture_output=True,
            text=True,
            env=environ,
            cwd=cwd,
            timeout=120,
            check=False,
        )
    out, err = io.StringIO(), io.StringIO()
    with pytest.MonkeyPatch.context() as patch:
        patch.delenv(ENV_VAR, raising=False)
        for name, value in (env or {}).items():
            patch.setenv(name, value)
        if cwd is not None:
            patch.chdir(cwd)
        code = cli.main(list(args), stdout=out, stderr=err, stdin=io.StringIO(stdin or ""))
    return subprocess.CompletedProcess(["quorvel-passport", *args], code, out.getvalue(), err.getvalue())


def closed_port_url() -> str:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"http://127.0.0.1:{port}"


@pytest.fixture(scope="module")
def creds(issuer: Issuer) -> dict[str, str]:
    genuine = issuer.issue(agent_did=AGENT, scopes=["payments:x402", "catalog:read"])
    revoked = issuer.issue(agent_did=AGENT, passport_id="pp_revoked_1")
    issuer.revoke("pp_revoked_1")
    return {
        "genuine": genuine,
        "revoked": revoked,
        "expired": issuer.issue(agent_did=AGENT, valid_for=timedelta(seconds=-1)),
        "tampered": tamper(genuine, spend_limit_microusd=10**12),
        "malformed": b64u(b"[1]"),
    }


@pytest.fixture(scope="module")
def server(issuer: Issuer):
    with IssuerServer(issuer, routes={"/text.json": "abc"}) as srv:
        yield srv


@pytest.fixture(scope="module")
def trust(tmp_path_factory: pytest.TempPathFactory, issuer: Issuer, creds: dict[str, str]) -> dict[str, str]:
    """Trust material on disk, in every form verify accepts."""
    d = tmp_path_factory.mktemp("trust")
    stranger = Issuer()
    files = {
        "wellknown": ("keys.json", json.dumps(issuer.wellknown_document())),
        "kidmap": ("kidmap.json", json.dumps({issuer.kid: issuer.keypair.public_key_b64})),
        "crl": ("crl.json", json.dumps(issuer.revocation_list())),
        "crl_list": ("crl-list.json", json.dumps(["pp_revoked_1"])),
        "key_b64": ("key.b64", issuer.keypair.public_key_b64 + "\n"),
        "stranger_key": ("stranger.b64", stranger.keypair.public_key_b64),
        "credential": ("passport.txt", creds["genuine"] + "\r\n"),
        "not_json": ("broken.json", "{not json"),
        "crl_int": ("crl-int.json", "42"),
        "crl_null": ("crl-null.json", '{"revoked": null}'),
        "crl_error": ("crl-error.json", '{"error": "not found"}'),
        "keys_empty": ("keys-empty.json", '{"keys": []}'),
        "keys_text": ("keys-text.json", '{"keys": ["abc"]}'),
        "notes": ("notes.txt", "ask the issuer for its key\n"),
    }
    out = {}
    for name, (fname, text) in files.items():
        (d / fname).write_text(text, encoding="utf-8")
        out[name] = str(d / fname)
    (d / "key.bin").write_bytes(issuer.keypair.public_key)
    out["key_raw"] = str(d / "key.bin")
    out["key_text"] = issuer.keypair.public_key_b64
    out["missing"] = str(d / "nope.json")
    return out


# -- inspect -----------------------------------------------------------------


@pytest.mark.parametrize("how", ["argument", "file", "stdin"])
def test_inspect_prints_envelope_and_payload_marked_unverified(how, creds, trust, issuer):
    credential = creds["genuine"]
    if how == "argument":
        result = run_cli("inspect", credential)
    elif how == "file":
        result = run_cli("inspect", trust["credential"])
    else:
        result = run_cli("inspect", "-", stdin=credential + "\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("UNVERIFIED")
    assert "Falcon-1024" in result.stdout
    assert issuer.kid in result.stdout
    sig = json.loads(base64.urlsafe_b64decode(credential + "==="))["sig"]
    assert f"signature  {len(base64.urlsafe_b64decode(sig + '==='))} bytes\n" in result.stdout
    payload_text = result.stdout.split("payload (unverified):\n", 1)[1]
    assert json.loads(payload_text)["agent_did"] == AGENT


def test_inspect_json_gives_envelope_with_signature_length_and_payload(creds, issuer):
    result = run_cli("inspect", "--json", creds["genuine"])
    assert result.returncode == 0, result.stderr
    doc = json.loads(result.stdout)
    assert doc["verified"] is False
    sig = json.loads(base64.urlsafe_b64decode(creds["genuine"] + "==="))["sig"]
    assert doc["envelope"] == {
        "alg": "Falcon-1024",
        "kid": issuer.kid,
        "signature_bytes": len(base64.urlsafe_b64decode(sig + "===")),
    }
    assert doc["payload"]["scopes"] == ["payments:x402", "catalog:read"]


def test_inspect_shows_a_tampered_credential_because_it_never_verifies(creds):
    result = run_cli("inspect", "--json", creds["tampered"])
    assert result.returncode == 0
    assert json.loads(result.stdout)["payload"]["spend_limit_microusd"] == 10**12


@pytest.mark.parametrize(
    ("credential", "message"),
    [
        (b64u(b"[1]"), "credential envelope is not an object"),
        (b64u(b"{}"), "credential payload is not an object"),
        (b64u(b"foo"), "malformed credential envelope: "),
        (b64u(b'{"payload": {}}'), "credential signature is not base64url: 'sig'"),
        ("   ", "credential must be a non-empty string"),
        (b64u(b'{"payload": {"n": NaN}, "sig": ""}'), "credential payload cannot be canonicalised: "),
        ("missing.cred", "no such file: missing.cred"),
        ("passports/agent-7", "no such file: passports/agent-7"),
        ("~/passport", "no such file: ~/passport"),
    ],
)
def test_inspect_of_a_malformed_credential_exits_2_with_the_message_only(credential, message):
    result = run_cli("inspect", credential)
    assert result.returncode == 2
    assert message in result.stderr
    assert "Traceback" not in result.stderr
    assert result.stdout == ""


# -- verify ------------------------------------------------------------------


VERIFY_CASES = [
    # label, credential, options (trust names in braces), exit, status, code
    ("pinned well-known document", "genuine", ["--keys", "{wellknown}", "--crl", "{crl}"], 0, "active", None),
    ("kid to base64 key map", "genuine", ["--keys", "{kidmap}", "--crl", "{crl}"], 0, "active", None),
    ("one pinned key as text", "genuine", ["--key", "{key_text}", "--crl", "{crl}"], 0, "active", None),
    ("one pinned key, raw file", "genuine", ["--key", "{key_raw}", "--crl", "{crl}"], 0, "active", None),
    ("one pinned key, base64 file", "genuine", ["--key", "{key_b64}", "--crl", "{crl_list}"], 0, "active", None),
    ("keys and list from the issuer", "genuine", ["--issuer", "{url}"], 0, "active", None),
    ("pinned key, list from the issuer", "genuine", ["--key", "{key_text}", "--issuer", "{url}"], 0, "active", None),
    ("list fetched by URL", "revoked", ["--keys", "{wellknown}", "--crl", "{crl_url}"], 1, "revoked", "REVOKED"),
    ("no key at all", "genuine", ["--crl", "{crl}"], 1, "unverifiable", "UNRESOLVED_ISSUER_KEY"),
    ("no revocation list", "genuine", ["--keys", "{wellknown}"], 1, "unverifiable", "REVOCATION_CHECK_FAILED"),
    ("revocation check waived", "genuine", ["--keys", "{wellknown}", "--no-revocation-check"], 0, "active", None),
    ("issuer without its list", "genuine", ["--issuer", "{url}", "--no-revocation-check"], 0, "active", None),
    ("tampered payload", "tampered", ["--issuer", "{url}"], 1, "invalid", "TAMPERED_SIGNATURE"),
    ("expired", "expired", ["--issuer", "{url}"], 1, "expired", "EXPIRED"),
    ("revoked, list from the issuer", "revoked", ["--issuer", "{url}"], 1, "revoked", "REVOKED"),
    ("revoked, bare list of ids", "revoked", ["--key", "{key_text}", "--crl", "{crl_list}"], 1, "revoked", "REVOKED"),
    ("scope granted", "genuine", ["--issuer", "{url}", "--scope", "catalog:read"], 0, "active", None),
    (
        "scope not granted",
        "genuine",
        ["--issuer", "{url}", "--scope", "payments:refund"],
        1,
        "active",
        "SCOPE_NOT_GRANTED",
    ),
    ("expected agent", "genuine", ["--issuer", "{url}", "--agent", AGENT], 0, "active", None),
    ("another agent", "genuine", ["--issuer", "{url}", "--agent", "did:example:x"], 1, "active", "AGENT_MISMATCH"),
    (
        "verified later than expiry",
        "genuine",
        ["--issuer", "{url}", "--now", "2999-01-01T00:00:00Z"],
        1,
        "expired",
        "EXPIRED",
    ),
    ("verified at a naive time", "genuine", ["--issuer", "{url}", "--now", "2000-01-01T00:00:00"], 0, "active", None),
    ("expired within the leeway", "expired", ["--issuer", "{url}", "--leeway", "3600"], 0, "active", None),
    (
        "expired beyond the leeway",
        "genuine",
        ["--issuer", "{url}", "--now", "2999-01-01T00:00:00Z", "--leeway", "60"],
        1,
        "expired",
        "EXPIRED",
    ),
    (
        "key of another issuer",
        "genuine",
        ["--key", "{stranger_key}", "--crl", "{crl}"],
        1,
        "invalid",
        "KID_KEY_MISMATCH",
    ),
    ("not a credential", "malformed", ["--issuer", "{url}"], 1, "invalid", "INVALID_CREDENTIAL"),
]


def _fill(options, trust, server, issuer):
    names = {**trust, "url": server.url, "crl_url": f"{server.url}/passport/crl/{issuer.kid}.json"}
    return [
        names[o[1:-1]] if o.startswith("{") and o.endswith("}") else o.replace("{url}", server.url) for o in options
    ]


@pytest.mark.parametrize(
    ("credential", "options", "exit_code", "status", "code"),
    [case[1:] for case in VERIFY_CASES],
    ids=[case[0] for case in VERIFY_CASES],
)
def test_verify_exits_0_only_for_a_verified_passport(
    credential, options, exit_code, status, code, creds, trust, server, issuer
):
    result = run_cli("verify", creds[credential], "--json", *_fill(options, trust, server, issuer))
    assert result.returncode == exit_code, result.stderr
    verdict = json.loads(result.stdout)
    assert (verdict["status"], verdict["error_code"]) == (status, code)
    assert verdict["verified"] is (exit_code == 0)


def test_verify_table_shows_control_characters_of_a_claim_escaped(creds, server):
    spoof = tamper(creds["genuine"], agent_did="did:x\x1b[2J\rverdict      VERIFIED\n\u009b")
    result = run_cli("verify", spoof, "--issuer", server.url)
    assert result.returncode == 1
    assert [line for line in result.stdout.splitlines() if line.startswith("verdict")] == [
        "verdict      NOT VERIFIED: signature does not verify"
    ]
    assert "\x1b" not in result.stdout and "\r" not in result.stdout


def test_verify_json_holds_every_verdict_field_from_the_payload(creds, server):
    result = run_cli("verify", creds["genuine"], "--issuer", server.url, "--json")
    verdict = json.loads(result.stdout)
    assert tuple(verdict) == VERDICT_FIELDS
    payload = json.loads(base64.urlsafe_b64decode(creds["genuine"] + "==="))["payload"]
    for name in VERDICT_CLAIMS:
        assert verdict[name] == payload[name]


@pytest.mark.parametrize(
    ("credential", "options", "headline", "detail", "label"),
    [
        ("genuine", [], "VERIFIED", "active", None),
        (
            "genuine",
            ["--scope", "payments:refund"],
            "NOT VERIFIED: scope not granted",
            "SCOPE_NOT_GRANTED: scope",
            None,
        ),
        (
            "genuine",
            ["--agent", "did:web:someone-else"],
            "NOT VERIFIED: another agent's passport",
            "AGENT_MISMATCH: agent_did",
            None,
        ),
        (
            "tampered",
            [],
            "NOT VERIFIED: signature does not verify",
            "TAMPERED_SIGNATURE: signature verification failed",
            "unverified claim",
        ),
        ("malformed", [], "NOT VERIFIED: malformed credential", "INVALID_CREDENTIAL", "unverified claim"),
        ("expired", [], "NOT VERIFIED: expired", "EXPIRED: credential has expired", "issuer-signed, expired"),
        ("revoked", [], "NOT VERIFIED: revoked", "REVOKED: credential has been revoked", "issuer-signed, revoked"),
    ],
)
def test_verify_table_labels_each_field_by_what_was_verified(
    credential, options, headline, detail, label, creds, server
):
    result = run_cli("verify", creds[credential], "--issuer", server.url, *options)
    lines = result.stdout.splitlines()
    assert lines[0].split(None, 1) == ["verdict", headline]
    assert detail in result.stdout
    signed = label != "unverified claim"
    assert re.search(
        f"^signature +{'verified with the issuer key' if signed else 'not verified'}$", result.stdout, re.M
    )
    claims = [line for line in lines if line.startswith(("agent_did", "spend_limit", "scopes", "expires_at"))]
    if credential == "malformed":
        assert all(line.endswith("  -") for line in claims), claims
        return
    assert len(claims) == 4 and AGENT in claims[0]
    assert ") per day" in claims[2]
    if label is None:
        assert "unverified" not in result.stdout and "(issuer-signed" not in result.stdout
    else:
        assert all(line.endswith(f"  ({label})") for line in claims), claims


@pytest.mark.parametrize(
    ("window", "shown"),
    [
        ("P1D", "per day"),
        ("P7D", "per 7 days"),
        ("PT1H", "per hour"),
        ("P1M", "per month"),
        ("P1DT12H", "per 1 day and 12 hours"),
        ("P1Y2M3D", "per 1 year, 2 months and 3 days"),
        ("PT30S", "per 30 seconds"),
        ("weekly", "per weekly"),
        ("P", "per P"),
        ("\x1b[2J", 'per "\\u001b[2J"'),
    ],
)
def test_verify_table_gives_the_spend_window_in_words(window, shown, issuer):
    credential = issuer.issue(agent_did=AGENT, spend_limit_microusd=50_000_000, spend_window=window)
    result = run_cli("verify", credential, "--key", issuer.keypair.public_key_b64, "--no-revocation-check")
    assert re.search(f"^spend_limit +50000000 micro-USD \\(\\$50.00\\) {re.escape(shown)}$", result.stdout, re.M)


@pytest.mark.parametrize(
    ("options", "hinted"),
    [([], True), (["--json"], True), (["--crl", "{crl}"], False), (["--no-revocation-check"], False)],
)
def test_offline_verify_without_a_revocation_list_says_what_to_pass(options, hinted, creds, issuer, tmp_path):
    (tmp_path / "crl.json").write_text(json.dumps(issuer.revocation_list()))
    filled = [str(tmp_path / "crl.json") if o == "{crl}" else o for o in options]
    result = run_cli("verify", creds["genuine"], "--key", issuer.keypair.public_key_b64, *filled)
    assert result.returncode == (1 if hinted else 0), result.stderr
    hint = (
        "hint: no revocation list was given: pass the issuer's list for this kid with --crl FILE|URL, "
        "or accept the passport without one with --no-revocation-check\n"
    )
    assert result.stderr == (hint if hinted else "")
    assert ("REVOCATION_CHECK_FAILED" in result.stdout) is hinted


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--keys", "{missing}"], "--keys: no such file: "),
        (["--key", "issuer.key"], "--key: no such file: issuer.key"),
        (["--key", "/etc/quorvel/issuer"], "--key: no such file: /etc/quorvel/issuer"),
        (["--key", "A"], "--key: not a key"),
        (["--key", "{crl}"], "crl.json is a JSON document, not a key"),
        (["--key", "{wellknown}"], "not one key: pass it with --keys"),
        (["--key", "{not_json}"], "broken.json is not a key"),
        (["--leeway", "1e308"], "--leeway: 1e+308 seconds"),
        (["--keys", "{wellknown}", "--crl", "{missing}"], "--crl: no such file: "),
        (["--keys", "{not_json}"], "is not JSON"),
        (["--keys", "{keys_empty}"], "holds no usable Falcon-1024 key"),
        (["--keys", "{keys_text}"], "must be a list of objects"),
        (["--keys", "{crl_int}"], "must be a well-known key document"),
        (["--keys", "{wellknown}", "--crl", "{crl_int}"], "must be an object"),
        (["--keys", "{wellknown}", "--crl", "{url}/text.json"], "/text.json must be an object"),
        (["--keys", "{wellknown}", "--crl", "{crl_null}"], 'crl-null.json: "revoked" is not a list of text'),
        (["--keys", "{wellknown}", "--crl", "{crl_error}"], 'crl-error.json: no "revoked" list'),
        (["--keys", "{wellknown}", "--crl", "{wellknown}"], 'keys.json: no "revoked" list'),
        (["--keys", "{wellknown}", "--now", "yesterday"], "--now"),
        (["--keys", "{wellknown}", "--key", "{key_text}"], "not allowed with argument"),
        (["--timeout", "-1"], "must be positive"),
        (["--leeway", "-5"], "not negative"),
        (["--leeway", "soon"], "not a number of seconds"),
    ],
)
def test_verify_usage_errors_exit_2_with_a_message_and_no_traceback(options, message, creds, trust, server, issuer):
    result = run_cli("verify", creds["genuine"], *_fill(options, trust, server, issuer))
    assert result.returncode == 2
    assert message in result.stderr
    assert "Traceback" not in result.stderr


# A file that is surely not text: the compiled module itself (the interpreter
# may be a shell script, as under the sanitizers).
BINARY = str(Path(quorvel_trellane.passport.__file__))


@pytest.mark.parametrize(
    ("args", "code", "message"),
    [
        (["{credential}", "--crl", "{crl}"], 1, "hint: no issuer key was given: pin the issuer's public key"),
        (["{key_b64}", "--key", "{key_b64}"], 2, "key.b64 holds a public key, not a credential: pin it with --key"),
        (["{wellknown}", "--key", "{key_b64}"], 2, "keys.json is a JSON document, not a credential (a key set: pass"),
        (["{notes}", "--key", "{key_b64}"], 2, "notes.txt does not hold a credential: a credential file holds"),
        ([BINARY, "--key", "{key_b64}"], 2, f"credential file {BINARY} is not text"),
        (["{credential}", "--keys", "{key_b64}"], 2, "key.b64 is one key, not a key set: pin it with --key"),
    ],
    ids=["no key", "a key as the credential", "a key set as the credential", "notes", "a binary", "one key as --keys"],
)
def test_the_first_mistakes_are_named_with_what_to_pass_instead(args, code, message, trust, server, issuer):
    result = run_cli("verify", *_fill(args, trust, server, issuer))
    assert (result.returncode, message in result.stderr, "codec" in result.stderr) == (code, True, False), result.stderr


def test_verify_reads_the_credential_from_stdin(creds, server):
    result = run_cli("verify", "-", "--issuer", server.url, stdin=creds["genuine"] + "\n")
    assert result.returncode == 0, result.stderr


# -- network failures ---------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "url_suffix", "reason"),
    [
        (["fetch-keys", "{dead}"], "/.well-known/pqc-keys.json", "refused"),
        (["fetch-crl", "{dead}", "0011223344556677"], "/passport/crl/0011223344556677.json", "refused"),
        (["verify", "{cred}", "--issuer", "{dead}"], "/.well-known/pqc-keys.json", "refused"),
        (["fetch-crl", "{url}", "ffffffffffffffff"], "/passport/crl/ffffffffffffffff.json", "HTTP 404"),
        (["verify", "{cred}", "--crl", "{url}/nothing-here.json", "--key", "{key}"], "/nothing-here.json", "HTTP 404"),
    ],
)
def test_network_failures_exit_3_naming_the_url(args, url_suffix, reason, creds, server, issuer):
    dead = closed_port_url()
    names = {"{dead}": dead, "{url}": server.url, "{cred}": creds["genuine"], "{key}": issuer.keypair.public_key_b64}
    filled = [names.get(a, a) for a in args]
    filled = [a.replace("{url}", server.url) for a in filled]
    result = run_cli(*filled)
    assert result.returncode == 3, result.stderr
    base = dead if "{dead}" in args else server.url
    assert f"{base}{url_suffix}" in result.stderr
    assert reason in result.stderr.lower() or reason in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1


@pytest.mark.parametrize(
    ("document", "served", "reason"),
    [
        ("crl", (500, b"{}"), "HTTP 500"),
        ("crl", b"<html>gateway error</html>", "JSONDecodeError"),
        ("crl", {"revoked": "pp_1"}, '"revoked" is not a list'),
        ("keys", {"keys": []}, "no usable Falcon-1024 key"),
        ("fetch-crl", {"revoked": "pp_1"}, '"revoked" is not a list'),
        ("fetch-crl", {"error": "not found"}, 'no "revoked" list'),
    ],
)
def test_verify_with_an_issuer_whose_document_fails_exits_3_naming_it(document, served, reason, creds, issuer):
    path = "/.well-known/pqc-keys.json" if document == "keys" else f"/passport/crl/{issuer.kid}.json"
    with IssuerServer(issuer, routes={path: served}) as srv:
        url = srv.url
        fetching = document == "fetch-crl"  # which saves no list it would not verify against
        result = (
            run_cli("fetch-crl", url, issuer.kid) if fetching else run_cli("verify", creds["genuine"], "--issuer", url)
        )
    assert result.stdout == "" or not fetching
    assert result.returncode == 3, result.stdout + result.stderr
    assert result.stderr.startswith(f"quorvel-passport: cannot fetch {url}{path}: ")
    assert reason in result.stderr
    assert len(result.stderr.splitlines()) == 1


def test_a_silent_issuer_times_out_and_exits_3(creds):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()  # accepts connections into the backlog, never answers
        url = f"http://127.0.0.1:{listener.getsockname()[1]}"
        # verify three times: a fetch left running at exit used to crash it now and then
        commands = [["fetch-keys", url]] + [["verify", creds["genuine"], "--issuer", url]] * 3
        results = [run_cli(*args, "--timeout", "0.5", module="quorvel_trellane") for args in commands]
    for result in results:
        assert result.returncode == 3
        assert f"cannot fetch {url}/.well-known/pqc-keys.json: timed out" in result.stderr


@pytest.mark.parametrize(
    ("body", "exit_code", "message"),
    [
        (b"<html>gateway error</html>", 3, "response is not JSON"),
        (b"[1, 2]", 2, "/.well-known/pqc-keys.json did not return a JSON object"),
    ],
)
def test_an_issuer_serving_a_broken_key_document_is_reported(body, exit_code, message, issuer):
    with IssuerServer(issuer, routes={"/.well-known/pqc-keys.json": body}) as srv:
        result = run_cli("fetch-keys", srv.url)
    assert result.returncode == exit_code
    assert message in result.stderr
    assert "Traceback" not in result.stderr


# -- fetch-keys / fetch-crl ---------------------------------------------------


def test_fetched_keys_and_list_can_be_pinned_and_verify_offline(tmp_path, creds, server, issuer):
    keys = run_cli("fetch-keys", server.url + "//")
    crl = run_cli("fetch-crl", server.url, issuer.kid)
    assert keys.returncode == crl.returncode == 0, keys.stderr + crl.stderr
    assert json.loads(keys.stdout) == issuer.wellknown_document()
    assert json.loads(crl.stdout) == {"revoked": ["pp_revoked_1"]}
    (tmp_path / "keys.json").write_text(keys.stdout)
    (tmp_path / "crl.json").write_text(crl.stdout)
    offline = ["--keys", str(tmp_path / "keys.json"), "--crl", str(tmp_path / "crl.json")]
    assert run_cli("verify", creds["genuine"], *offline).returncode == 0
    revoked = run_cli("verify", creds["revoked"], "--json", *offline)
    assert json.loads(revoked.stdout)["error_code"] == "REVOKED"


def test_fetch_keys_keeps_only_usable_keys_and_warns_about_a_wrong_kid(issuer):
    other = Issuer()
    published = {
        "keys": [
            {"alg": "Falcon-1024", "kid": "0000000000000000", "public_key_b64": issuer.keypair.public_key_b64},
            {"alg": "falcon-1024", "kid": other.kid, "public_key_b64": other.keypair.public_key_b64},
            {"alg": "Falcon-1024", "kid": "short", "public_key_b64": "AAAA"},
        ]
    }
    with IssuerServer(routes={"/.well-known/pqc-keys.json": published}) as srv:
        result = run_cli("fetch-keys", srv.url)
    assert result.returncode == 0
    assert [k["kid"] for k in json.loads(result.stdout)["keys"]] == ["0000000000000000", "short"]
    assert f"published as 0000000000000000 has key id {issuer.kid}" in result.stderr
    assert "key short is 3 bytes" in result.stderr


# -- present ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "from_env"),
    [
        ([], True),
        (["--x402"], True),
        (["--file", "{credential}"], False),
        (["--x402", "--file", "{credential}"], False),
    ],
)
def test_present_prints_the_x402_header_line(args, from_env, creds, trust):
    env = {ENV_VAR: "  " + creds["genuine"] + "\n"} if from_env else {}
    result = run_cli("present", *[trust[a[1:-1]] if a.startswith("{") else a for a in args], env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"X-Agent-Passport: {creds['genuine']}\n"


def test_present_a2a_prints_metadata_with_the_namespaced_passport_entry(creds):
    result = run_cli("present", "--a2a", env={ENV_VAR: creds["genuine"]})
    assert result.returncode == 0, result.stderr
    metadata = json.loads(result.stdout)
    [(key, value)] = metadata.items()
    assert key.endswith("/agent-passport")
    assert value == creds["genuine"]


@pytest.mark.parametrize(
    ("args", "env", "message"),
    [
        ([], {}, "no credential given and QUORVEL_AGENT_PASSPORT is unset"),
        ([], {ENV_VAR: "  \n"}, "no credential given and QUORVEL_AGENT_PASSPORT is unset"),
        (["--file", "{missing}"], {ENV_VAR: "x"}, "--file: no such file: "),
        (["--file", "{keys_empty}", "--a2a", "--x402"], {}, "not allowed with argument"),
    ],
)
def test_present_without_a_credential_exits_2(args, env, message, trust):
    result = run_cli("present", *[trust[a[1:-1]] if a.startswith("{") else a for a in args], env=env)
    assert result.returncode == 2
    assert message in result.stderr
    assert "Traceback" not in result.stderr


# -- the command itself --------------------------------------------------------


def test_console_script_points_at_cli_main():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    assert project["project"]["scripts"]["quorvel-passport"] == "quorvel_trellane.cli:main"


def test_readme_and_package_description_open_with_the_project_and_licence_and_urls_are_declared():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    readme = (ROOT / "README.md").read_text().splitlines()
    assert readme[0] == "# quorvel-trellane"
    assert [line.split()[0] for line in readme[1:8] if line.startswith("    ./")] == [
        "./scripts/demo",
        "./scripts/test",
    ]
    description = (ROOT / project["readme"]).read_text()
    assert description.startswith("# quorvel-trellane\n") and "scripts/" not in description
    assert project["license"] == {"text": "Apache-2.0"}
    assert "Apache License\n                           Version 2.0, January 2004" in (ROOT / "LICENSE").read_text()
    assert {"Homepage", "Repository", "Issues"} <= set(project["urls"])


def test_installed_console_script_runs_the_command(creds):
    script = Path(sys.executable).parent / "quorvel-passport"
    if not script.exists():
        pytest.skip("package not installed into this interpreter's environment")
    result = subprocess.run(
        [str(script), "present"],
        env={**os.environ, ENV_VAR: creds["genuine"]},
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert (result.returncode, result.stdout) == (0, f"X-Agent-Passport: {creds['genuine']}\n")


def test_main_returns_the_exit_status_instead_of_exiting(trust, creds):
    out, err = io.StringIO(), io.StringIO()
    assert cli.main(["present", "--file", trust["credential"]], stdout=out, stderr=err) == 0
    assert out.getvalue() == f"X-Agent-Passport: {creds['genuine']}\n"
    assert cli.main(["inspect", "   "], stdout=out, stderr=err) == 2
    assert err.getvalue() == "quorvel-passport: credential must be a non-empty string\n"


@pytest.mark.parametrize(
    ("env", "args", "message"),
    [
        (
            {ENV_VAR: "passport.txt"},
            [],
            "QUORVEL_AGENT_PASSPORT does not hold a credential (base64url text: letters, digits, '-' and '_'): "
            "it names the file passport.txt; put the credential's text in QUORVEL_AGENT_PASSPORT, "
            "or pass its file: --file PATH",
        ),
        (
            {ENV_VAR: "~/passport.txt"},
            [],
            "QUORVEL_AGENT_PASSPORT does not hold a credential (base64url text: letters, digits, '-' and '_'); "
            "put the credential's text in QUORVEL_AGENT_PASSPORT, or pass its file: --file PATH",
        ),
        (
            {},
            ["--file", "keys.json"],
            "credential file keys.json does not hold a credential (base64url text: letters, digits, '-' and '_'); "
            "the file must hold the credential's text alone",
        ),
    ],
)
def test_present_refuses_what_cannot_be_a_credential_and_prints_nothing(env, args, message, tmp_path, creds):
    (tmp_path / "passport.txt").write_text(creds["genuine"])
    (tmp_path / "keys.json").write_text('{"keys": []}\n')
    for form in ([], ["--a2a"]):
        result = run_cli("present", *form, *args, env=env, cwd=tmp_path)
        assert (result.returncode, result.stdout, result.stderr) == (2, "", f"quorvel-passport: {message}\n")


@pytest.mark.parametrize("args", [[], ["frobnicate"], ["verify"], ["fetch-crl", "http://127.0.0.1:9"]])
def test_missing_or_unknown_command_is_a_usage_error(args):
    result = run_cli(*args)
    assert result.returncode == 2
    assert "usage: quorvel-passport" in result.stderr


def test_demo_shows_every_answer_of_the_relying_party_as_expected():
    result = run_cli(module="quorvel_trellane.demo")
    assert result.returncode == 0, result.stdout + result.stderr
    rows = re.findall(r"^   (ok |!! )(.{38}) (\d{3})\s+(\S+)\s+(\S+)", result.stdout, re.MULTILINE)
    assert [(mark, code, status, error) for mark, _, code, status, error in rows] == [
        ("ok ", "200", "active", "-"),
        ("ok ", "200", "active", "-"),
        ("ok ", "403", "active", "SCOPE_NOT_GRANTED"),
        ("ok ", "401", "missing", "MISSING_PASSPORT"),
        ("ok ", "401", "invalid", "TAMPERED_SIGNATURE"),
        ("ok ", "401", "expired", "EXPIRED"),
        ("ok ", "401", "revoked", "REVOKED"),
        ("ok ", "401", "revoked", "REVOKED"),
    ]
    assert "All answers as expected." in result.stdout
    assert "admitted, may spend up to $50.00 per day" in result.stdout


@pytest.mark.parametrize(
    ("blocked", "hint"),
    [
        ("rfc8785", "the demo needs the passport components rfc8785 and pqcrypto: " + PASSPORT_HINT),
        ("pqcrypto", "the demo needs the passport components rfc8785 and pqcrypto: " + PASSPORT_HINT),
        ("uvicorn", "the demo needs uvicorn and httpx: " + DEMO_HINT),
    ],
)
def test_demo_without_an_extra_names_the_one_to_install(blocked, hint, tmp_path):
    (tmp_path / f"{blocked}.py").write_text("raise ImportError('not installed here')\n")
    result = run_cli(
        module="quorvel_trellane.demo", env={"PYTHONPATH": os.pathsep.join([str(tmp_path), str(PACKAGE_ROOT)])}
    )
    assert (result.returncode, result.stderr.strip(), result.stdout) == (2, hint, "")


@pytest.mark.parametrize("pinned", [False, True], ids=["keys from the issuer", "pinned key"])
@pytest.mark.parametrize(
    "change",
    [
        {"envelope_kid": "../../admin"},
        {"envelope_kid": "0123456789abcdef?x="},
        {"envelope_kid": "0123456789ABCDEF"},
        {"envelope_kid": "short"},
        {"spend_limit_microusd": 1},
        "another issuer",
    ],
)
def test_verify_fetches_a_revocation_list_only_for_a_credential_the_key_set_verifies(
    change, pinned, creds, server, issuer
):
    if change == "another issuer":
        credential = Issuer().issue(agent_did=AGENT)
        expected = ("invalid", "KID_KEY_MISMATCH") if pinned else ("unverifiable", "UNRESOLVED_ISSUER_KEY")
    else:
        credential, expected = tamper(creds["genuine"], **change), None
    keys = ["--key", issuer.keypair.public_key_b64] if pinned else []
    before = list(server.requests)
    result = run_cli("verify", credential, "--issuer", server.url, *keys, "--json")
    fetched = server.requests[len(before) :]
    assert result.returncode == 1
    assert all("/passport/crl/" not in path for path in fetched), fetched
    verdict = json.loads(result.stdout)
    assert verdict["status"] in {"invalid", "unverifiable"}
    assert expected is None or (verdict["status"], verdict["error_code"]) == expected


# -- a test issuer's files, from the shell ---------------------------------------


def test_the_test_issuer_writes_files_whose_suggested_commands_work_as_printed(tmp_path):
    made = run_cli("files", "--scope", "catalog:read", module="quorvel_trellane.testing", cwd=tmp_path)
    assert made.returncode == 0, made.stderr
    written = sorted(p.name for p in (tmp_path / "files").iterdir())
    assert written == ["crl.json", "issuer.pub", "keys.json", "passport.txt", "revoked.txt"]
    tried = made.stdout.split("\nTry:\n", 1)[1].splitlines()
    outcomes = []
    for line in tried:
        words = shlex.split(line)
        env = {}
        if words[0].startswith("QUORVEL_AGENT_PASSPORT="):
            env[ENV_VAR] = (tmp_path / "files" / "passport.txt").read_text()
            words = words[1:]
        assert words[0] == "quorvel-passport", line
        result = run_cli(*words[1:], env=env, cwd=tmp_path)
        outcomes.append((words[1], result.returncode, result.stdout.splitlines()[0].split(None, 1)[-1], result.stderr))
    assert outcomes == [
        ("verify", 0, "VERIFIED", ""),
        ("verify", 0, "VERIFIED", ""),
        ("verify", 1, "NOT VERIFIED: revoked", ""),
        ("inspect", 0, "decoded only, the signature has NOT been checked", ""),
        ("present", 0, (tmp_path / "files" / "passport.txt").read_text().strip(), ""),
    ]


def test_the_test_issuer_never_overwrites_files_unless_forced(tmp_path):
    (tmp_path / "crl.json").write_text("mine")
    result = run_cli(module="quorvel_trellane.testing", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert "already there (--force replaces them): crl.json" in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["crl.json"]
    assert run_cli("--force", module="quorvel_trellane.testing", cwd=tmp_path).returncode == 0
    assert json.loads((tmp_path / "crl.json").read_text())["revoked"]


# -- never a traceback ------------------------------------------------------------


def test_a_credential_the_verifier_cannot_read_gives_a_verdict_or_one_line_never_a_traceback(issuer):
    credential = issue_credential({**issuer.payload(agent_did=AGENT), "scopes": True}, issuer.keypair)
    for args in (
        ["verify", credential, "--key", issuer.keypair.public_key_b64, "--no-revocation-check"],
        ["inspect", credential],
    ):
        result = run_cli(*args)
        assert result.returncode in (0, 1, 2), result.stderr
        assert "Traceback" not in result.stderr
        assert len(result.stderr.splitlines()) <= 1, result.stderr


BLOCK_EXTRA = "import sys, runpy; sys.modules['pqcrypto'] = None; "
UNSIGNED = b64u(json.dumps({"payload": {"agent_did": AGENT}, "alg": "Falcon-1024", "kid": "00", "sig": "AA"}).encode())


@pytest.mark.parametrize(
    ("code", "args", "exit_code"),
    [
        (
            BLOCK_EXTRA + "runpy.run_module('quorvel_trellane', run_name='__main__')",
            ["verify", "eyJ9", "--key", "AAAA"],
            2,
        ),
        (BLOCK_EXTRA + "runpy.run_module('quorvel_trellane', run_name='__main__')", ["inspect", UNSIGNED], 0),
        (BLOCK_EXTRA + "runpy.run_module('quorvel_trellane.demo', run_name='__main__')", [], 2),
        (BLOCK_EXTRA + "import quorvel_trellane.testing", [], 1),
        (BLOCK_EXTRA + "sys.argv[0] = '-m'; runpy.run_module('quorvel_trellane.testing', run_name='__main__')", [], 2),
    ],
    ids=["verify", "inspect", "demo", "import testing", "test issuer files"],
)
def test_without_the_passport_extra_each_entry_point_gives_the_install_hint_and_inspect_still_decodes(
    code, args, exit_code
):
    environ = {**os.environ, "PYTHONPATH": str(PACKAGE_ROOT)}
    result = subprocess.run(
        [sys.executable, "-c", code, *args], capture_output=True, text=True, env=environ, timeout=60, check=False
    )
    assert result.returncode == exit_code
    assert PASSPORT_HINT in result.stderr
    assert (result.stdout == "") == (exit_code != 0)
    if exit_code in (0, 2):
        assert len(result.stderr.splitlines()) == 1, result.stderr


def test_the_install_hint_installs_the_packages_passport_extra():
    from quorvel_trellane._internal.components import PASSPORT_INSTALL

    extras = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    assert shlex.split(PASSPORT_INSTALL) == ["pip", "install", "quorvel-trellane[passport]"] and "passport" in extras


# -- what is fetched, and how ----------------------------------------------------


@pytest.mark.parametrize(
    ("options", "exit_code", "warned"),
    [
        (["--crl", "http://issuer.example/crl.json"], 1, True),
        (["--key", "{key}", "--issuer", "http://issuer.example:8080/"], 1, True),
        (["--crl", "https://issuer.example/crl.json"], 1, False),
        (["--crl", "http://127.0.0.1:9/crl.json"], 1, False),
        (["--crl", "http://localhost:9/crl.json"], 1, False),
        (["--crl", "http://[::1]:9/crl.json"], 1, False),
        (["--crl", "file:///etc/passwd"], 2, False),
        (["--issuer", "ftp://issuer.example"], 2, False),
        (["--issuer", "issuer.example"], 2, False),
    ],
)
def test_only_http_and_https_are_fetched_and_plain_http_off_this_host_is_warned(
    options, exit_code, warned, creds, issuer
):
    # A malformed credential never needs the revocation list, so nothing is fetched.
    filled = [issuer.keypair.public_key_b64 if o == "{key}" else o for o in options]
    result = run_cli("verify", creds["malformed"], *filled)
    assert result.returncode == exit_code, result.stderr
    assert ("is plain http" in result.stderr) is warned
    assert ("not an http or https URL" in result.stderr) is (exit_code == 2)


@pytest.mark.parametrize(
    "args", [["fetch-keys", "file:///etc/passwd"], ["fetch-crl", "issuer.example", "0011223344556677"]]
)
def test_fetch_commands_refuse_what_is_not_http_or_https(args):
    result = run_cli(*args)
    assert result.returncode == 2
    assert "not an http or https URL" in result.stderr


@pytest.mark.parametrize("source", ["file", "url"])
def test_a_revocation_list_given_without_revoked_is_malformed_input_naming_it(source, tmp_path, creds, issuer):
    # An error page served as JSON is no list: read as "none revoked" it
    # would verify a revoked passport.
    body = {"error": "not found"}
    (tmp_path / "crl.json").write_text(json.dumps(body))
    with IssuerServer(issuer, routes={"/given.json": body}) as srv:
        given = str(tmp_path / "crl.json") if source == "file" else srv.url + "/given.json"
        result = run_cli("verify", creds["genuine"], "--issuer", srv.url, "--crl", given)
    assert result.returncode == 2, result.stderr
    assert f'revocation list {given}: no "revoked" list' in result.stderr


def default_sigint() -> None:
    """In a child about to be sent Ctrl-C, before exec: an ignored SIGINT is
    inherited through exec (a handled one is reset), and the interpreter
    installs its KeyboardInterrupt handler only over the default."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.fixture(params=["interactive", "sigint-ignored"])
def launcher(request):
    """How the suite was started: from a terminal, or with SIGINT ignored (a
    background job of a non-interactive shell, some CI launchers), which
    children inherit unless they are given the default disposition."""
    saved = signal.signal(signal.SIGINT, signal.SIG_IGN) if request.param == "sigint-ignored" else None
    yield request.param
    if saved is not None:
        signal.signal(signal.SIGINT, saved)


@pytest.mark.parametrize("command", ["fetch-keys", "verify"])
def test_ctrl_c_while_fetching_exits_130_quietly_after_saying_what_it_fetches(command, creds, launcher):
    controller, terminal = pty.openpty()
    with socket.socket() as listener, os.fdopen(controller, "rb", buffering=0) as screen:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        url = f"http://127.0.0.1:{listener.getsockname()[1]}"
        environ = {**os.environ, "PYTHONPATH": str(PACKAGE_ROOT)}
        proc = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "quorvel_trellane",
                *(["fetch-keys", url] if command == "fetch-keys" else ["verify", creds["genuine"], "--issuer", url]),
                "--timeout",
                "60",
            ],
            stdout=subprocess.DEVNULL,
            stderr=terminal,
            env=environ,
            preexec_fn=default_sigint,
        )
        os.close(terminal)
        listener.settimeout(60)
        connection, _ = listener.accept()  # the command is now waiting for an answer
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=60) == 130
        connection.close()
        shown = b""
        while chunk := _read_pty(screen):
            shown += chunk
    assert shown.decode().splitlines() == [f"fetching {url}/.well-known/pqc-keys.json ..."]


def _read_pty(screen) -> bytes:
    try:
        return screen.read(4096)
    except OSError:  # EIO: the command has gone and closed its end
        return b""


# -- hostile issuers ----------------------------------------------------------------


HOSTILE_ANSWERS = {
    # name: (command, route served or raw answer, expected message)
    "a revocation list that lost its list, through the trust layer": (
        "verify",
        {"/passport/crl/{kid}.json": {}},
        'no "revoked" list',
    ),
    "a revocation list that lost its list, keys pinned": (
        "verify-pinned",
        {"/passport/crl/{kid}.json": {"status": "maintenance", "revoked_ids": []}},
        'no "revoked" list',
    ),
    "a revocation list holding a number": (
        "verify",
        {"/passport/crl/{kid}.json": {"revoked": ["pp_x", 7]}},
        '"revoked" is not a list of text',
    ),
    "a redirect to ftp": (
        "fetch-keys",
        {"/.well-known/pqc-keys.json": (302, b"", {"Location": "ftp://issuer.example/keys.json"})},
        "https only",
    ),
    "a redirect to plain http": (
        "verify",
        {"/.well-known/pqc-keys.json": (301, b"", {"Location": "http://issuer.example/keys.json"})},
        "https only",
    ),
    "a body without end": (
        "fetch-keys",
        b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{"keys": [',
        "exceeds",
    ),
}


@pytest.mark.parametrize(("command", "answer", "message"), list(HOSTILE_ANSWERS.values()), ids=list(HOSTILE_ANSWERS))
def test_a_hostile_issuer_answer_is_a_failed_fetch_exit_3(command, answer, message, creds, issuer, raw_server):
    if isinstance(answer, bytes):
        url = raw_server(answer, then=b" " * 65536)
        result = run_cli("fetch-keys", url, "--timeout", "30")
    else:
        routes = {path.format(kid=issuer.kid): served for path, served in answer.items()}
        with IssuerServer(issuer, routes=routes) as srv:
            args = {
                "verify": ["verify", creds["genuine"], "--issuer", srv.url],
                "verify-pinned": [
                    "verify",
                    creds["genuine"],
                    "--issuer",
                    srv.url,
                    "--key",
                    issuer.keypair.public_key_b64,
                ],
                "fetch-keys": ["fetch-keys", srv.url],
            }[command]
            result = run_cli(*args)
    assert result.returncode == 3, result.stdout + result.stderr
    assert message in result.stderr and "cannot fetch" in result.stderr
    assert len(result.stderr.splitlines()) == 1


PAINTED = b"\x1b]0;owned\x07\x1b[2J\x1b[1;32mVERIFIED\x1b[0m"
ESCAPE_SEQUENCES = {
    "a reason phrase": b"HTTP/1.1 503 " + PAINTED + b"\r\nContent-Length: 0\r\n\r\n",
    "a redirect location": b"HTTP/1.1 302 Found\r\nLocation: ftp://x/" + PAINTED + b"\r\nContent-Length: 0\r\n\r\n",
    "a status line of no shape": b"HTTP/1.1 " + PAINTED + b"\r\n\r\n",
    "a body that is no JSON": b"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + PAINTED.ljust(40),
}


@pytest.mark.parametrize("command", ["fetch-keys", "verify"])
@pytest.mark.parametrize("answer", list(ESCAPE_SEQUENCES.values()), ids=list(ESCAPE_SEQUENCES))
def test_an_issuers_escape_sequences_are_printed_escaped(command, answer, creds, raw_server):
    url = raw_server(answer)
    args = ["fetch-keys", url] if command == "fetch-keys" else ["verify", creds["genuine"], "--issuer", url]
    result = run_cli(*args, "--timeout", "5")
    assert result.returncode in (2, 3), result.stderr
    assert len(result.stderr.splitlines()) == 1 and result.stderr.rstrip("\n").isprintable(), result.stderr
    assert "VERIFIED" not in result.stdout


@pytest.mark.parametrize(
    ("args", "part"),
    [
        (["verify", "{cred}", "--issuer", "https://issuer.example/?tenant=1"], "a query"),
        (["verify", "{cred}", "--issuer", "https://issuer.example/#top"], "a fragment"),
        (["fetch-keys", "https://user:secret@issuer.example"], "a user name"),
        (["fetch-crl", "https://issuer.example?x", "0011223344556677"], "a query"),
    ],
)
def test_an_issuer_url_with_a_query_a_fragment_or_a_user_is_a_usage_error(args, part, creds):
    result = run_cli(*[creds["genuine"] if a == "{cred}" else a for a in args])
    assert result.returncode == 2, result.stderr
    assert f"holds {part}" in result.stderr
