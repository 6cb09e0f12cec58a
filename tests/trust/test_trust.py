"""Relying-party trust against the real loopback issuer, with an injected clock.

The clock only drives ttls, ages, backoff and cooldowns; the network waits
(``timeout``) are real and kept short, so no test sleeps through a ttl.
"""

from __future__ import annotations

import asyncio
import copy
import dataclasses
import json
import logging
import pickle
import shutil
import ssl
import subprocess
import sys
import threading
import time
from datetime import UTC, datetime, timedelta

import pytest

from quorvel_trellane.passport import A2A_PASSPORT_METADATA_KEY, verify_passport
from quorvel_trellane.testing import OMIT, Issuer, IssuerServer, tamper
from quorvel_trellane.trust import IssuerTrust, TrustedIssuers, passport_from_a2a_metadata, retry_after

KEYS = "/.well-known/pqc-keys.json"


class Clock:
    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now

    def advance(self, seconds: float) -> None:
        self.now += seconds


def crl_path(kid: str) -> str:
    return f"/passport/crl/{kid}.json"


def wait_for(predicate, seconds: float = 5.0) -> None:
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.005)


def outcome(verdict) -> tuple[str, str | None]:
    return verdict.status, verdict.error_code


ACTIVE = ("active", None)
UNRESOLVED = ("unverifiable", "UNRESOLVED_ISSUER_KEY")
NO_CRL = ("unverifiable", "REVOCATION_CHECK_FAILED")
REVOKED = ("revoked", "REVOKED")


ISSUER_DID = "did:example:issuer"  # the module's own test issuer (conftest's issuer fixture)


@pytest.fixture
def server(issuer):
    with IssuerServer(issuer) as running:
        yield running


@pytest.fixture
def clock() -> Clock:
    return Clock()


@pytest.fixture
def make_trust(server, clock, issuer):
    made: list[IssuerTrust] = []

    def make(**options) -> IssuerTrust:
        options = {"issuer_did": issuer.issuer_did, "clock": clock, "timeout": 5.0, **options}
        trust = IssuerTrust(options.pop("url", server.url), **options)
        made.append(trust)
        return trust

    yield make
    for trust in made:
        trust.close()


# -- freshness, single flight, revocation ------------------------------------------


def test_cold_start_under_fifty_concurrent_callers_fetches_each_document_once(make_trust, server, issuer):
    trust = make_trust()
    credential = issuer.issue()
    start = threading.Barrier(50)
    verdicts = []

    def caller() -> None:
        start.wait()
        verdicts.append(outcome(trust.verify(credential)))

    threads = [threading.Thread(target=caller) for _ in range(50)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert verdicts == [ACTIVE] * 50
    assert server.count(KEYS) == 1 and server.count(crl_path(issuer.kid)) == 1


def test_a_warm_verification_gives_what_verify_passport_gives_and_fetches_nothing(make_trust, server, issuer):
    trust = make_trust()
    credentials = [issuer.issue(), issuer.issue(scopes=["other"]), issuer.issue(valid_for=timedelta(seconds=-5))]
    trust.verify(credentials[0])
    before = len(server.exchanges)
    keys = trust.keys()
    for credential in credentials:
        for options in ({}, {"required_scope": "payments:x402"}, {"expected_agent_did": "did:example:other"}):
            assert trust.verify(credential, **options) == verify_passport(
                credential, issuer_keys=keys, crl=[], **options
            )
    assert len(server.exchanges) == before


def test_a_revocation_is_seen_once_the_revocation_list_is_past_its_ttl(make_trust, clock, server):
    issuer = server.issuer
    trust = make_trust(crl_ttl=60.0)
    credential = issuer.issue(passport_id="pp_revoke_me")
    assert outcome(trust.verify(credential)) == ACTIVE
    issuer.revoke("pp_revoke_me")
    clock.advance(59)
    assert outcome(trust.verify(credential)) == ACTIVE  # fresh: no fetch
    assert server.count(crl_path(issuer.kid)) == 1
    clock.advance(2)
    trust.verify(credential)  # stale: served at once, refreshed in the background
    wait_for(lambda: trust.status().revocation_lists[issuer.kid].fetches == 2)
    assert outcome(trust.verify(credential)) == REVOKED


def test_an_outage_is_survived_on_the_last_good_documents_then_fails_closed(make_trust, clock, server, issuer, caplog):
    trust = make_trust(key_ttl=300, key_max_stale=3600, crl_ttl=60, crl_max_age=600)
    credential = issuer.issue()
    assert outcome(trust.verify(credential)) == ACTIVE
    server.inject(status=503)
    caplog.set_level(logging.INFO, "quorvel_trellane.trust")

    clock.advance(301)  # both stale: served, one background refresh each, both fail
    assert outcome(trust.verify(credential)) == ACTIVE
    wait_for(lambda: trust.status().key_set.failures == 1)
    wait_for(lambda: trust.status().revocation_lists[issuer.kid].failures == 1)
    status = trust.status()
    assert status.key_set.state == "stale" and "HTTP 503" in (status.key_set.last_error or "")
    warned = lambda text: any(r.levelno == logging.WARNING and text in r.getMessage() for r in caplog.records)  # noqa: E731
    assert warned("serving the stale key set")
    wait_for(lambda: warned("failed (FetchError"))  # logged by the fetch thread once the failure is recorded

    clock.advance(5)  # within the 10 s backoff: no new attempt
    requests = len(server.exchanges)
    assert outcome(trust.verify(credential)) == ACTIVE
    assert len(server.exchanges) == requests
    trust.refresh()  # an explicit refresh tries at once, and does not raise
    assert len(server.exchanges) == requests + 2 and trust.status().key_set.failures == 2

    clock.advance(600 - 5)  # revocation list past its usable age: fail closed
    assert outcome(trust.verify(credential)) == NO_CRL
    assert outcome(trust.verify(credential, require_revocation_check=False)) == ACTIVE
    assert trust.status().revocation_lists[issuer.kid].state == "unusable"

    clock.advance(3600)  # key set past its usable age too
    assert outcome(trust.verify(credential)) == UNRESOLVED
    assert trust.status().key_set.state == "unusable"

    server.clear_faults()  # the issuer is back: the next attempt after the backoff recovers
    clock.advance(3600)
    assert outcome(trust.verify(credential)) == ACTIVE


def test_backoff_starts_at_ten_seconds_and_doubles_up_to_the_ttl(make_trust, clock, server, issuer):
    trust = make_trust(key_ttl=30)
    server.inject(KEYS, status=500)
    credential = issuer.issue()
    attempts = []
    for _ in range(95):
        before = server.count(KEYS)
        assert outcome(trust.verify(credential)) == UNRESOLVED
        if server.count(KEYS) > before:
            attempts.append(clock.now)
        clock.advance(1)
    assert [b - a for a, b in zip(attempts, attempts[1:], strict=False)] == [10, 20, 30, 30]


@pytest.mark.parametrize(
    ("route", "error"),
    [
        ((500, {"error": "boom"}), "HTTP 500"),
        (b"<html>not json</html>", "JSONDecodeError"),
        ([1, 2], "did not return a JSON object"),
        ({"keys": []}, "no usable Falcon-1024 key"),
        ({"keys": 5}, "TypeError"),
    ],
    ids=["http error", "not json", "not an object", "no keys", "wrong shape"],
)
def test_a_broken_key_set_never_reaches_the_caller_nor_replaces_the_good_one(
    make_trust, clock, server, issuer, route, error
):
    trust = make_trust()
    credential = issuer.issue()
    assert outcome(trust.verify(credential)) == ACTIVE
    server.routes[KEYS] = route
    clock.advance(301)
    assert outcome(trust.verify(credential)) == ACTIVE
    wait_for(lambda: trust.status().key_set.failures == 1)
    assert error in (trust.status().key_set.last_error or "")
    assert outcome(trust.verify(credential)) == ACTIVE


def test_a_revocation_list_of_the_wrong_shape_fails_closed(make_trust, server, issuer):
    server.routes[crl_path(issuer.kid)] = {"revoked": "pp_1"}
    trust = make_trust()
    assert outcome(trust.verify(issuer.issue())) == NO_CRL
    assert '"revoked" is not a list' in (trust.status().revocation_lists[issuer.kid].last_error or "")


def test_an_expired_credential_reports_expired_even_without_a_revocation_list(make_trust, server, issuer):
    server.inject(crl_path(issuer.kid), status=503)
    trust = make_trust()
    assert outcome(trust.verify(issuer.issue(valid_for=timedelta(seconds=-1)))) == ("expired", "EXPIRED")
    assert outcome(trust.verify(issuer.issue())) == NO_CRL


# -- key rotation and amplification -----------------------------------------------


def test_a_rotated_key_is_picked_up_with_one_refetch(make_trust, server):
    issuer = Issuer(issuer_did="did:example:rotating")
    server.issuer = issuer
    trust = make_trust(issuer_did=issuer.issuer_did)
    assert outcome(trust.verify(issuer.issue())) == ACTIVE
    issuer.rotate()
    assert outcome(trust.verify(issuer.issue())) == ACTIVE
    assert server.count(KEYS) == 2
    assert set(trust.keys()) == {pair.kid for pair in issuer.keypairs}


@pytest.mark.parametrize("mode", ["sync", "async", "threads"])
def test_warm_verifications_take_the_revocation_list_of_their_own_kid(make_trust, server, mode):
    issuer = Issuer(issuer_did="did:example:two-keys")
    server.issuer = issuer
    old = issuer.issue(passport_id="pp_shared")
    issuer.revoke("pp_shared")  # revoked under the first key only
    issuer.rotate()
    new = issuer.issue(passport_id="pp_shared")
    trust = make_trust(issuer_did=issuer.issuer_did)
    expected = [REVOKED, ACTIVE] * 20

    def run(credentials: list[str]) -> list[tuple[str, str | None]]:
        if mode == "async":

            async def main() -> list:
                return [outcome(await trust.verify_async(c)) for c in credentials]

            return asyncio.run(main())
        return [outcome(trust.verify(c)) for c in credentials]

    run([old, new])  # cold: both kids' documents fetched
    if mode == "threads":
        results: list[list] = []
        threads = [threading.Thread(target=lambda: results.append(run([old, new] * 20))) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert results == [expected] * 8
    else:
        assert run([old, new] * 20) == expected


WARM_EDGES = {
    "another issuer's DID, signed with this key": (lambda i: i.issue(issuer_did="did:example:claimed"), "bound"),
    "no kid, the issuer DID spelling a held kid": (lambda i: i.issue(kid=OMIT, issuer_did=i.kid), "unbound"),
    "no kid, the issuer DID spelling a held kid, bound": (lambda i: i.issue(kid=OMIT, issuer_did=i.kid), "bound"),
    "a kid that is a list": (lambda i: i.issue(alg=OMIT, kid=[i.kid]), "bound"),
    "an issuer DID that is a list": (lambda i: i.issue(kid=OMIT, issuer_did=[i.kid]), "unbound"),
    "an unknown kid of the published shape": (lambda i: i.issue(kid="0123456789abcdef"), "bound"),
    "an unsupported alg": (lambda i: i.issue(alg="Ed25519"), "bound"),
    "a tampered payload": (lambda i: tamper(i.issue(), scopes=["all"]), "bound"),
    "a genuine one": (lambda i: i.issue(), "unbound"),
}


@pytest.mark.parametrize("name", list(WARM_EDGES))
@pytest.mark.parametrize("kind", ["verify", "verify_async"])
def test_a_warm_trust_answers_every_credential_as_a_cold_one_does(make_trust, issuer, name, kind):
    make, binding = WARM_EDGES[name]
    credential = make(issuer)
    did = issuer.issuer_did if binding == "bound" else None

    def judge(trust: IssuerTrust):
        if kind == "verify":
            return trust.verify(credential)
        return asyncio.run(trust.verify_async(credential))

    cold = judge(make_trust(issuer_did=did))
    warm = make_trust(issuer_did=did)
    assert outcome(warm.verify(issuer.issue())) == ACTIVE
    assert outcome(warm.verify(issuer.issue())) == ACTIVE  # now answered from what it holds
    assert judge(warm) == cold


def test_a_refresh_reaches_warm_verifications_at_once(make_trust, server, issuer):
    trust = make_trust(crl_ttl=60.0)
    credential = issuer.issue(passport_id="pp_refreshed")
    assert outcome(trust.verify(credential)) == ACTIVE
    assert outcome(trust.verify(credential)) == ACTIVE  # warm
    issuer.revoke("pp_refreshed")
    trust.refresh()
    assert outcome(trust.verify(credential)) == REVOKED


def test_a_flood_of_unknown_kids_within_the_cooldown_fetches_at_most_once(make_trust, clock, server, issuer):
    trust = make_trust(unknown_kid_cooldown=60)
    original = issuer.issue()
    forged = [tamper(original, envelope_kid=f"{i:016x}") for i in range(200)]
    odd_shapes = [tamper(original, envelope_kid=kid) for kid in ("ABCDEF0123456789", "abc", "0" * 17, "../../x")]
    for credential in forged + odd_shapes:  # cold: the first fetch counts as the refetch
        assert outcome(trust.verify(credential)) == UNRESOLVED
    assert server.count(KEYS) == 1
    clock.advance(30)
    for credential in odd_shapes + forged[:10]:
        trust.verify(credential)
    assert server.count(KEYS) == 1
    clock.advance(31)
    trust.verify(forged[0])
    assert server.count(KEYS) == 2
    for credential in odd_shapes:
        trust.verify(credential)
    assert server.count(KEYS) == 2
    assert outcome(trust.verify(original)) == ACTIVE
    assert [p for p, _ in server.exchanges if p.startswith("/passport/")] == [crl_path(issuer.kid)]


def test_issuer_binding_refuses_another_issuer_did_without_any_fetch(make_trust, server, issuer):
    trust = make_trust(issuer_did="did:example:someone-else")
    assert outcome(trust.verify(issuer.issue())) == UNRESOLVED
    assert server.exchanges == []
    bound = make_trust()
    forged_claim = issuer.issue(issuer_did="did:example:claimed")  # signed by this issuer's key
    assert outcome(bound.verify(forged_claim)) == UNRESOLVED
    assert outcome(bound.verify(issuer.issue())) == ACTIVE


# -- the built-in HTTP client -------------------------------------------------------


@pytest.mark.parametrize("declare_length", [True, False], ids=["declared", "undeclared"])
def test_a_body_over_the_size_cap_is_refused(make_trust, server, issuer, declare_length):
    server.inject(KEYS, size=5000, declare_length=declare_length)
    trust = make_trust(max_document_bytes=4096)
    assert outcome(trust.verify(issuer.issue())) == UNRESOLVED
    assert "exceeds max_document_bytes" in (trust.status().key_set.last_error or "")


@pytest.mark.parametrize("fault", [{"hang": 30.0}, {"trickle": 0.05}], ids=["hang", "trickle"])
def test_the_timeout_bounds_the_whole_exchange(make_trust, server, issuer, fault):
    server.inject(KEYS, **fault)
    trust = make_trust(timeout=0.5)
    started = time.monotonic()
    assert outcome(trust.verify(issuer.issue())) == UNRESOLVED
    assert time.monotonic() - started < 1.5
    wait_for(lambda: trust.status().key_set.failures == 1, 3.0)
    assert "TimeoutError" in (trust.status().key_set.last_error or "")


@pytest.fixture
def tls_server(server, tmp_path):
    """The loopback issuer over TLS, with a self-signed certificate for 127.0.0.1."""
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command to make a certificate")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(
        [
            "openssl",
            "req",
            "-x509",
            "-newkey",
            "rsa:2048",
            "-nodes",
            "-days",
            "1",
            "-subj",
            "/CN=127.0.0.1",
            "-addext",
            "subjectAltName=IP:127.0.0.1",
            "-keyout",
            str(key),
            "-out",
            str(cert),
        ],
        check=True,
        capture_output=True,
        timeout=60,
    )
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server._server.socket = context.wrap_socket(server._server.socket, server_side=True)
    return server.url.replace("http://", "https://"), cert


def test_https_verifies_the_certificate_and_keeps_the_whole_exchange_deadline(make_trust, tls_server, server, issuer):
    url, cert = tls_server
    untrusted = make_trust(url=url)
    assert outcome(untrusted.verify(issuer.issue())) == UNRESOLVED
    assert "CERTIFICATE_VERIFY_FAILED" in (untrusted.status().key_set.last_error or "")
    trusted = make_trust(url=url, timeout=0.5)
    context = ssl.create_default_context(cafile=str(cert))
    context.sslsocket_class = trusted._fetch._tls_context().sslsocket_class  # keeps the deadline
    trusted._fetch._tls = context
    assert outcome(trusted.verify(issuer.issue())) == ACTIVE
    server.conditional = False  # a 304 would have no body to trickle
    server.inject(KEYS, trickle=0.05)
    trusted.refresh()
    wait_for(lambda: trusted.status().key_set.failures == 1)
    assert "TimeoutError" in (trusted.status().key_set.last_error or "")


def test_conditional_requests_renew_the_document_with_a_304(make_trust, clock, server, issuer):
    trust = make_trust()
    trust.verify(issuer.issue())
    clock.advance(301)
    trust.refresh()
    assert server.count(KEYS, 304) == 1
    assert trust.status().key_set.state == "fresh"
    assert trust.status().key_set.fetches == 2


@pytest.mark.parametrize(("max_age", "ttl"), [(120, 120), (1, 10), (3600, 2700), (10**9, 2700)])
def test_cache_control_max_age_replaces_the_ttl_within_bounds_leaving_a_refresh_window(
    make_trust, clock, server, issuer, max_age, ttl
):
    server.cache_control = f"max-age={max_age}"
    trust = make_trust(key_ttl=300, key_max_stale=3600)
    trust.keys()
    clock.advance(ttl - 0.5)
    assert trust.status().key_set.state == "fresh"
    clock.advance(1)
    assert trust.status().key_set.state in ("stale", "unusable")


def test_redirects_are_followed_to_https_only(make_trust, server, issuer):
    server.routes[KEYS] = (302, b"", {"Location": server.url + "/elsewhere.json"})
    trust = make_trust()
    assert outcome(trust.verify(issuer.issue())) == UNRESOLVED
    assert "https only" in (trust.status().key_set.last_error or "")


@pytest.mark.parametrize(
    ("url", "allow_http", "refused"),
    [
        ("http://issuer.example", False, True),
        ("http://issuer.example", True, False),
        ("ftp://issuer.example", True, True),
        ("https://issuer.example", False, False),
        ("http://localhost:8080", False, False),
        ("http://[::1]:8080", False, False),
    ],
)
def test_plain_http_is_refused_except_for_loopback_hosts(url, allow_http, refused):
    if refused:
        with pytest.raises(ValueError, match="only https"):
            IssuerTrust(url, allow_http=allow_http)
    else:
        IssuerTrust(url, allow_http=allow_http).close()


def test_an_injected_fetcher_replaces_the_client_and_keeps_the_size_cap(issuer, clock):
    documents = {
        "https://issuer.example/.well-known/pqc-keys.json": issuer.wellknown_document(),
        f"https://issuer.example/passport/crl/{issuer.kid}.json": {"revoked": ["pp_x"] * 10},
    }
    seen = []

    def fetch(url: str) -> str:
        seen.append(url)
        return json.dumps(documents[url])

    with IssuerTrust("https://issuer.example/", fetch=fetch, clock=clock, max_document_bytes=10_000) as trust:
        assert outcome(trust.verify(issuer.issue())) == ACTIVE
    assert seen == list(documents)
    with IssuerTrust("https://issuer.example", fetch=fetch, max_document_bytes=100) as trust:
        assert outcome(trust.verify(issuer.issue())) == UNRESOLVED
        assert "exceeds max_document_bytes" in (trust.status().key_set.last_error or "")


# -- async, lifecycle, several issuers, odds and ends ---------------------------------


def test_verify_async_waits_off_the_loop_and_runs_inline_when_warm(make_trust, server, issuer):
    server.inject(KEYS, hang=0.3, times=1)
    trust = make_trust()
    credential = issuer.issue()

    async def main() -> tuple[list, int]:
        ticks = 0

        async def ticker() -> None:
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.01)

        task = asyncio.create_task(ticker())
        cold = await asyncio.gather(*(trust.verify_async(credential) for _ in range(10)))
        task.cancel()
        return [outcome(v) for v in cold], ticks

    verdicts, ticks = asyncio.run(main())
    assert verdicts == [ACTIVE] * 10 and ticks >= 10
    assert server.count(KEYS) == 1

    def no_threads(*args, **kwargs):
        raise AssertionError("a warm verification left the loop")

    original, asyncio.to_thread = asyncio.to_thread, no_threads
    try:
        assert outcome(asyncio.run(trust.verify_async(credential))) == ACTIVE
    finally:
        asyncio.to_thread = original


def test_close_releases_waiting_callers_at_once(make_trust, server, issuer):
    server.inject(KEYS, hang=30.0)
    trust = make_trust(timeout=20.0)
    results = []
    thread = threading.Thread(target=lambda: results.append(outcome(trust.verify(issuer.issue()))))
    thread.start()
    wait_for(lambda: server.count(KEYS) == 1)
    started = time.monotonic()
    with trust:
        pass
    thread.join(5)
    assert results == [UNRESOLVED] and time.monotonic() - started < 2
    wait_for(lambda: trust.status().key_set.failures == 1, 2.0)  # the exchange itself was cut short
    assert trust.status().closed


@pytest.mark.parametrize("hang", ["key set", "revocation list"])
def test_close_with_wait_joins_the_fetches_in_flight_within_the_bound(make_trust, server, issuer, hang):
    server.inject(KEYS if hang == "key set" else crl_path(issuer.kid), hang=30.0)
    trust = make_trust(timeout=20.0)
    caller = threading.Thread(target=trust.verify, args=(issuer.issue(),))
    caller.start()
    wait_for(lambda: any(t.name.startswith("quorvel-trust") for t in threading.enumerate()))
    started = time.monotonic()
    assert trust.close(wait=5.0) is True
    assert time.monotonic() - started < 2
    assert not any(t.name.startswith("quorvel-trust") and t.is_alive() for t in threading.enumerate())
    caller.join(5)


def test_a_trust_never_closed_does_not_keep_the_process_alive(server):
    server.inject(hang=60.0)
    program = (
        "from quorvel_trellane.trust import IssuerTrust\n"
        f"trust = IssuerTrust({server.url!r}, timeout=30.0)\n"
        "import threading; threading.Thread(target=trust.keys, daemon=True).start()\n"
        "import time; time.sleep(0.3)\n"
    )
    subprocess.run([sys.executable, "-c", program], timeout=20, check=True)


def test_several_issuers_are_chosen_by_issuer_did_or_by_kid(server, clock):
    first, second = Issuer(issuer_did="did:example:first"), Issuer(issuer_did="did:example:second")
    with IssuerServer(first) as one, IssuerServer(second) as two:
        for bound in (True, False):
            trusts = [
                IssuerTrust(s.url, issuer_did=i.issuer_did if bound else None, clock=clock)
                for s, i in ((one, first), (two, second))
            ]
            with TrustedIssuers(*trusts) as issuers:
                assert outcome(issuers.verify(second.issue())) == ACTIVE
                assert outcome(issuers.verify(first.issue())) == ACTIVE
                assert outcome(asyncio.run(issuers.verify_async(second.issue()))) == ACTIVE
                # Signed by the second issuer, claiming the first: never accepted.
                assert outcome(issuers.verify(second.issue(issuer_did="did:example:first"))) == (
                    UNRESOLVED if bound else ACTIVE
                )
            assert all(t.status().closed for t in trusts)
        assert two.count(crl_path(first.kid)) == 0 and one.count(crl_path(second.kid)) == 0


def test_leeway_verifies_expiry_that_much_earlier(make_trust, issuer):
    trust = make_trust()
    moment = datetime(2030, 1, 1, tzinfo=UTC)
    credential = issuer.issue(issued_at=moment - timedelta(hours=1), valid_for=timedelta(hours=1))
    assert outcome(trust.verify(credential, now=moment)) == ("expired", "EXPIRED")
    assert outcome(trust.verify(credential, now=moment, leeway=30.0)) == ACTIVE


def test_status_reports_every_document_and_each_fetch_is_logged(make_trust, clock, server, issuer, caplog):
    caplog.set_level(logging.INFO, "quorvel_trellane.trust")
    trust = make_trust()
    status = trust.status()
    assert (status.key_set.state, status.key_set.fetches, status.revocation_lists) == ("missing", 0, {})
    trust.verify(issuer.issue())
    assert [r.getMessage().split(" from ")[0] for r in caplog.records if r.levelno == logging.INFO] == [
        "fetched the key set",
        f"fetched the revocation list for {issuer.kid}",
    ]
    clock.advance(7)
    status = trust.status()
    crl = status.revocation_lists[issuer.kid]
    assert (crl.url, crl.state, crl.age, crl.fetches, crl.failures) == (
        server.url + crl_path(issuer.kid),
        "fresh",
        7,
        1,
        0,
    )
    assert status.key_set.last_success is not None and status.key_set.last_success.tzinfo is not None
    with pytest.raises(AttributeError):
        status.closed = True  # type: ignore[misc]


@pytest.mark.parametrize(
    ("metadata", "found"),
    [
        ({A2A_PASSPORT_METADATA_KEY: "cred", "task": 1}, "cred"),
        ({}, None),
        ({A2A_PASSPORT_METADATA_KEY: 5}, None),
        ([(A2A_PASSPORT_METADATA_KEY, "cred")], None),
        (None, None),
    ],
)
def test_passport_from_a2a_metadata(metadata, found):
    assert passport_from_a2a_metadata(metadata) == found


# -- hostile issuers, crafted credentials, odd clocks -------------------------------


HOSTILE_REVOCATION_LISTS = {
    "an empty object": {},
    "an error object": {"error": "service unavailable"},
    "a maintenance notice under another name": {"status": "maintenance", "revoked_ids": ["pp_other"]},
    "a null list": {"revoked": None},
    "a list holding a number": {"revoked": ["pp_other", 5]},
}


@pytest.mark.parametrize("answer", list(HOSTILE_REVOCATION_LISTS.values()), ids=list(HOSTILE_REVOCATION_LISTS))
def test_a_revocation_list_that_lost_its_list_is_a_failed_fetch_and_the_last_good_one_stays(
    make_trust, clock, server, answer
):
    issuer = server.issuer
    credential = issuer.issue(passport_id="pp_hostile_list")
    issuer.revoke("pp_hostile_list")
    trust = make_trust(crl_ttl=60, crl_max_age=600)
    assert outcome(trust.verify(credential)) == REVOKED
    server.routes[crl_path(issuer.kid)] = answer
    clock.advance(61)
    trust.refresh()
    assert trust.status().revocation_lists[issuer.kid].failures == 1
    assert outcome(trust.verify(credential)) == REVOKED  # never "none revoked"
    clock.advance(600)  # and it ages as any failed refresh does
    assert outcome(trust.verify(credential)) == NO_CRL


ESCAPES = {
    "a reason phrase painting a verdict": (
        b"HTTP/1.1 503 \x1b]0;owned\x07\x1b[2J\x1b[1;32mVERIFIED\x1b[0m\r\nContent-Length: 0\r\n\r\n",
        "HTTP 503 \\x1b]0;owned\\x07",
    ),
    "a redirect to a location holding escapes": (
        b"HTTP/1.1 302 Found\r\nLocation: ftp://x/\x1b[2J\x9b31m\r\nContent-Length: 0\r\n\r\n",
        "ftp://x/\\x1b[2J",
    ),
}


@pytest.mark.parametrize(("answer", "shown"), list(ESCAPES.values()), ids=list(ESCAPES))
def test_an_issuers_text_reaches_status_and_logs_with_control_characters_escaped(
    raw_server, issuer, caplog, answer, shown
):
    caplog.set_level(logging.INFO, "quorvel_trellane.trust")
    with IssuerTrust(raw_server(answer), timeout=5.0) as trust:
        assert outcome(trust.verify(issuer.issue())) == UNRESOLVED
        wait_for(lambda: trust.status().key_set.failures == 1)
        error = trust.status().key_set.last_error or ""
    wait_for(lambda: any("failed" in r.getMessage() for r in caplog.records))
    logged = " ".join(r.getMessage() for r in caplog.records)
    assert shown in error and shown in logged
    assert all(c.isprintable() for c in error + logged)


def test_an_issuer_never_speaks_for_another_whether_trusts_are_bound_or_not():
    a, b = Issuer(issuer_did="did:example:a"), Issuer(issuer_did="did:example:b")
    with IssuerServer(a) as sa, IssuerServer(b) as sb:
        for a_bound, b_bound in [(True, False), (False, True), (True, True)]:
            trust_a = IssuerTrust(sa.url, issuer_did=a.issuer_did if a_bound else None)
            trust_b = IssuerTrust(sb.url, issuer_did=b.issuer_did if b_bound else None)
            with TrustedIssuers(trust_a, trust_b) as issuers:
                for signer, victim in ((b, a), (a, b)):
                    if not (a_bound if victim is a else b_bound):
                        continue  # an unbound issuer's DID is anyone's to claim
                    forged = signer.issue(issuer_did=victim.issuer_did)
                    for verdict in (issuers.verify(forged), asyncio.run(issuers.verify_async(forged))):
                        assert outcome(verdict) == UNRESOLVED, (a_bound, b_bound, signer.issuer_did)
                assert outcome(issuers.verify(a.issue())) == ACTIVE
                assert outcome(issuers.verify(b.issue())) == ACTIVE
                unclaimed = issuers.verify(b.issue(issuer_did="did:example:nobody"))
                assert outcome(unclaimed) == (UNRESOLVED if b_bound else ACTIVE)


@pytest.mark.parametrize("shape", ["array", "object"])
def test_a_kid_that_is_no_text_gets_a_verdict_through_trusted_issuers(server, issuer, shape):
    kid = [issuer.kid] if shape == "array" else {"kid": issuer.kid}
    credential = tamper(issuer.issue(), envelope_kid=kid)
    with IssuerTrust(server.url) as lone, TrustedIssuers(IssuerTrust(server.url)) as issuers:
        expected = lone.verify(credential)
        assert issuers.trusts[0].keys()  # the key set held, as when warm
        assert issuers.verify(credential) == expected
        assert asyncio.run(issuers.verify_async(credential)) == expected
        assert expected.status in ("invalid", "unverifiable")


@pytest.mark.parametrize(
    ("url", "part"),
    [
        ("https://issuer.example/?tenant=1", "a query"),
        ("https://issuer.example?", "a query"),
        ("https://issuer.example/#keys", "a fragment"),
        ("https://user:secret@issuer.example", "a user name"),
        ("https://user@issuer.example", "a user name"),
    ],
)
@pytest.mark.parametrize("injected", [False, True], ids=["built-in client", "injected fetcher"])
def test_an_issuer_url_with_a_query_a_fragment_or_a_user_is_refused(url, part, injected):
    with pytest.raises(ValueError, match=f"holds {part}"):
        IssuerTrust(url, fetch=(lambda _url: b"{}") if injected else None)


def test_one_deadline_covers_the_key_set_and_the_revocation_list(make_trust, server, issuer):
    server.inject(KEYS, hang=0.7)
    server.inject(crl_path(issuer.kid), hang=5.0)
    trust = make_trust(timeout=1.0)
    started = time.monotonic()
    assert outcome(trust.verify(issuer.issue())) == NO_CRL
    assert time.monotonic() - started < 1.4


def test_a_clock_stepping_back_never_makes_a_document_younger(make_trust, clock, server, issuer):
    trust = make_trust(crl_ttl=60, crl_max_age=100)
    credential = issuer.issue()
    assert outcome(trust.verify(credential)) == ACTIVE
    server.inject(crl_path(issuer.kid), status=503)
    clock.advance(50)
    assert outcome(trust.verify(credential)) == ACTIVE
    clock.advance(-3600)
    assert trust.status().revocation_lists[issuer.kid].age == 50
    clock.advance(100)  # 150 s of the clock's forward steps: past the usable age
    assert outcome(trust.verify(credential)) == NO_CRL
    assert trust.status().revocation_lists[issuer.kid].age == 150


COPIES = {
    "dataclasses.replace": dataclasses.replace,
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    "pickle": lambda verdict: pickle.loads(pickle.dumps(verdict)),
}


@pytest.mark.parametrize("copied", COPIES.values(), ids=COPIES.keys())
def test_an_outage_verdict_shows_its_wait_and_keeps_it_through_a_copy(make_trust, server, issuer, copied):
    server.inject(status=503)
    verdict = make_trust().verify(issuer.issue())
    wait = retry_after(verdict)
    assert (verdict.status, verdict.error_code) == ("unverifiable", "UNRESOLVED_ISSUER_KEY") and wait is not None
    assert f"retry_after={wait}" in repr(verdict)
    assert retry_after(copied(verdict)) == wait and copied(verdict) == verdict
