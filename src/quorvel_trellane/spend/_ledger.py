"""The ledger: verifies through a trust, then holds, commits and releases on a store."""

from __future__ import annotations

import os
import re
from collections.abc import Mapping
from datetime import datetime, timedelta
from types import TracebackType
from typing import Final, Self

from quorvel_trellane._internal.observing import Observer
from quorvel_trellane.passport import PassportVerdict
from quorvel_trellane.spend._books import Books
from quorvel_trellane.spend._decision import SpendDecision
from quorvel_trellane.spend._observed import ObservedStore
from quorvel_trellane.spend._store import HoldState, Store
from quorvel_trellane.spend._terms import Trust, at_of, check_reserve, copy_windows, given_verdict

__all__ = ["SpendLedger"]

# A libpq connection string of key=value pairs ("host=db dbname=spend"):
# never taken for a file name.
_KEY_VALUE: Final = re.compile(r"\s*[A-Za-z_][A-Za-z0-9_]*\s*=")


class SpendLedger:
    """Spend budgets per passport, in SQLite or PostgreSQL.

    ``trust`` verifies every credential before anything is charged (an
    ``IssuerTrust`` or ``TrustedIssuers``). ``url`` names the store:
    "postgresql://..." or "postgres://..." for PostgreSQL (``pip install
    'quorvel-trellane[postgres]'``); for SQLite a path (a ``PathLike``, or a
    text naming a file) or "sqlite:///relative/path" or
    "sqlite:////absolute/path". A libpq key=value connection string ("host=db
    dbname=spend") is refused with ValueError: it is never opened as a file
    of that name; write it as a postgresql:// URL. ``windows`` maps spend
    window texts the ledger cannot read (such as "daily") to their length.
    ``timeout`` is how long, in seconds, one operation waits in all for the
    store (on SQLite, the writers' queue and the file's lock together; on
    PostgreSQL, a pooled connection); past it SQLite raises
    ``sqlite3.OperationalError`` ("database is locked") and PostgreSQL
    psycopg's ``OperationalError``. ``pool_size`` bounds the PostgreSQL
    connections. ``observer`` (``quorvel_trellane.observe``) counts every
    reservation and settlement and times each store operation.
    """

    def __init__(
        self,
        trust: Trust,
        url: str | os.PathLike[str],
        *,
        windows: Mapping[str, timedelta] | None = None,
        timeout: float = 10.0,
        pool_size: int = 10,
        observer: Observer | None = None,
    ) -> None:
        if not callable(getattr(trust, "verify", None)):
            raise TypeError(f"trust must have a verify method (an IssuerTrust or TrustedIssuers), not {trust!r}")
        self.trust = trust
        self.windows = copy_windows(windows)
        if not (isinstance(timeout, (int, float)) and not isinstance(timeout, bool) and timeout > 0):
            raise ValueError(f"timeout must be a positive number of seconds, not {timeout!r}")
        if type(pool_size) is not int or pool_size < 1:
            raise ValueError(f"pool_size must be a positive int, not {pool_size!r}")
        if observer is not None and not isinstance(observer, Observer):
            raise TypeError(f"observer must be an Observer (quorvel_trellane.observe), not {observer!r}")
        store = _open_store(url, timeout, pool_size)
        self._books = Books(self.windows, store if observer is None else ObservedStore(store, observer), observer)

    # -- the three operations, and their async twins --

    def reserve(
        self,
        credential: str,
        amount_microusd: int,
        *,
        key: str | None = None,
        required_scope: str | None = None,
        expected_agent_did: str | None = None,
        now: datetime | None = None,
        leeway: float = 0.0,
        verdict: PassportVerdict | None = None,
    ) -> SpendDecision:
        """Verify ``credential`` and hold ``amount_microusd`` against its budget.

        The keyword arguments are ``verify``'s; ``now`` also dates the hold.
        ``verdict`` is one a trust reached for this very ``credential`` a
        moment ago (a middleware's, say): the ledger then holds against it
        without verifying again, and takes none of ``verify``'s options.
        Every field the verdict carries (issuer, agent, kid, issue and expiry
        times, scopes, bound and window) must be the credential's, or
        ``ValueError`` is raised; the budget (passport id, bound, window) is
        always read from the credential itself.
        A ``key`` already used for this passport returns the first decision
        and charges nothing while its hold is held or committed, when the
        amount is the same; for another amount the decision is false with
        "IDEMPOTENCY_KEY_REUSED". A key whose hold was released is tried
        afresh: held anew under the bound, or refused. The old decision
        then stays released.
        """
        at = check_reserve(amount_microusd, key, now)
        given = given_verdict(verdict, required_scope, expected_agent_did, leeway)
        if given is None:
            verdict = self.trust.verify(
                credential, required_scope=required_scope, expected_agent_did=expected_agent_did, now=now, leeway=leeway
            )
        request = self._books.request(verdict, credential, amount_microusd, key, at, given is not None)  # type: ignore[arg-type]
        return request if type(request) is SpendDecision else self._books.reserve(verdict, request)  # type: ignore[arg-type]

    async def reserve_async(
        self,
        credential: str,
        amount_microusd: int,
        *,
        key: str | None = None,
        required_scope: str | None = None,
        expected_agent_did: str | None = None,
        now: datetime | None = None,
        leeway: float = 0.0,
        verdict: PassportVerdict | None = None,
    ) -> SpendDecision:
        """:meth:`reserve` for event loops: the event loop is never blocked.

        PostgreSQL is used through an async connection pool on the loop;
        SQLite on a worker thread."""
        at = check_reserve(amount_microusd, key, now)
        given = given_verdict(verdict, required_scope, expected_agent_did, leeway)
        if given is None:
            verdict = await self.trust.verify_async(
                credential, required_scope=required_scope, expected_agent_did=expected_agent_did, now=now, leeway=leeway
            )
        request = self._books.request(verdict, credential, amount_microusd, key, at, given is not None)  # type: ignore[arg-type]
        return request if type(request) is SpendDecision else await self._books.reserve_async(verdict, request)  # type: ignore[arg-type]

    def commit(self, decision: SpendDecision, *, amount_microusd: int | None = None) -> None:
        """Confirm the payment of ``decision``'s hold, at ``amount_microusd`` when smaller.

        Idempotent: committing again at the same amount does nothing. Raises
        :class:`HoldSettledError` for a hold already released or committed
        at another amount, and ValueError for an amount above the hold. A
        hold already pruned (it left the window) is not an error.
        """
        self._books.settle(decision, HoldState.COMMITTED, amount_microusd)

    async def commit_async(self, decision: SpendDecision, *, amount_microusd: int | None = None) -> None:
        """:meth:`commit` for event loops."""
        await self._books.settle_async(decision, HoldState.COMMITTED, amount_microusd)

    def release(self, decision: SpendDecision) -> None:
        """Free ``decision``'s hold: the payment did not happen.

        Idempotent; releasing a refused decision does nothing. Raises
        :class:`HoldSettledError` for a committed hold.
        """
        self._books.settle(decision, HoldState.RELEASED, 0)

    async def release_async(self, decision: SpendDecision) -> None:
        """:meth:`release` for event loops."""
        await self._books.settle_async(decision, HoldState.RELEASED, 0)

    # -- by key, without verifying --

    def commit_key(self, credential: str, key: str, *, amount_microusd: int | None = None) -> bool:
        """Commit the hold ``key`` keeps for ``credential``'s passport, without verifying it.

        For a payment whose outcome became known later (the issuer may be
        unreachable by then): the credential is only decoded, to name its
        budget, since its hold was made under a verified one. Commits at
        ``amount_microusd`` when given and smaller, else at the amount held.
        False when the key holds nothing (never held, or pruned after
        leaving every window); otherwise raises as :meth:`commit` does.
        """
        return self._books.settle_key(credential, key, HoldState.COMMITTED, amount_microusd)

    async def commit_key_async(self, credential: str, key: str, *, amount_microusd: int | None = None) -> bool:
        """:meth:`commit_key` for event loops."""
        return await self._books.settle_key_async(credential, key, HoldState.COMMITTED, amount_microusd)

    def release_key(self, credential: str, key: str) -> bool:
        """Release the hold ``key`` keeps for ``credential``'s passport, without verifying it.

        As :meth:`commit_key`: False when the key holds nothing; raises
        :class:`HoldSettledError` for a committed hold, and the store's own
        error when it cannot be reached (nothing is released then).
        """
        return self._books.settle_key(credential, key, HoldState.RELEASED, 0)

    async def release_key_async(self, credential: str, key: str) -> bool:
        """:meth:`release_key` for event loops."""
        return await self._books.settle_key_async(credential, key, HoldState.RELEASED, 0)

    def remaining(self, credential: str, *, now: datetime | None = None) -> int | None:
        """What is left of the credential's bound in the window ending at ``now``.

        None for a passport that does not verify, has no bound, or has a
        bound the ledger cannot read.
        """
        at = at_of(now)
        return self._books.remaining(self.trust.verify(credential, now=now), credential, at)

    # -- lifecycle --

    def close(self) -> None:
        """Close the store's connections; the ledger is unusable afterwards."""
        self._books.store.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"SpendLedger({self.trust!r}, {self._books.store!r})"


def _open_store(url: str | os.PathLike[str], timeout: float, pool_size: int) -> Store:
    if isinstance(url, os.PathLike):
        url = os.fspath(url)
        if not isinstance(url, str):
            raise TypeError(f"url must be a non-empty str or a path, not {url!r}")
        scheme, rest = "sqlite", "/" + url
    elif not isinstance(url, str) or not url:
        raise TypeError(f"url must be a non-empty str or a path, not {url!r}")
    elif _KEY_VALUE.match(url):
        # Never a file named after it (its password included): a fleet's
        # servers would each keep budgets of their own.
        raise ValueError(
            "a key=value connection string is not a spend store url: write it as "
            "postgresql://user:password@host:port/dbname (or give a path for SQLite)"
        )
    else:
        scheme, sep, rest = url.partition("://")
        if not sep:
            scheme, rest = "sqlite", "/" + url
    if scheme == "sqlite":
        if not rest.startswith("/") or rest == "/":
            raise ValueError(f"a SQLite url is sqlite:///relative/path or sqlite:////absolute/path, not {url!r}")
        from quorvel_trellane.spend._sqlite import SqliteStore

        return SqliteStore(rest[1:], timeout)
    if scheme in ("postgresql", "postgres"):
        from quorvel_trellane.spend._postgres import PostgresStore

        return PostgresStore(url, timeout, pool_size)
    raise ValueError(f"unknown spend store {scheme!r} in {url!r}: use sqlite:/// or postgresql://")
