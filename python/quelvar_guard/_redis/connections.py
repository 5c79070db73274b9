"""How a store reaches Redis: one server, or a cluster.

Each kind makes the clients a process needs (a client for calls, an asyncio
client per event loop, a plain connection for the ban listener's
subscription) with the store's timeouts and with redis-py's own retries off.
"""

from __future__ import annotations

from typing import Any

import redis
import redis.asyncio
import redis.asyncio.cluster
import redis.cluster
from redis.backoff import NoBackoff
from redis.retry import Retry


def seed_urls(url: str) -> list[str]:
    """The URL of each node a setting names. Several nodes of a cluster share
    one scheme, user, password, database and query:
    redis://[user:password@]host1:port1,host2:port2/0 gives one URL per host.
    A password needs no escaping of a comma: the hosts follow the last "@"."""
    scheme, separator, rest = url.partition("://")
    if not separator or scheme == "unix" or "," not in rest:
        return [url]
    # The host list ends where the path, query or fragment starts (a password
    # with / ? # or @ in it must be percent-encoded).
    end = min((index for index in (rest.find(mark) for mark in "/?#") if index >= 0), default=len(rest))
    user, at, hosts = rest[:end].rpartition("@")
    return [f"{scheme}://{user}{at}{host.strip()}{rest[end:]}" for host in hosts.split(",")]


class Connections:
    """One server, named by its URL."""

    # Whether a call that gets no answer means that the store's Redis is away
    # (a single server), or only that the node holding that key is (a cluster:
    # what depends on other nodes keeps going, and the listener alone says
    # whether the ban slot's node is there).
    calls_decide_outage = True

    def __init__(self, url: str, timeout: float) -> None:
        self.url = url
        self.timeout = timeout

    def options(self) -> dict[str, Any]:
        return {"socket_timeout": self.timeout, "socket_connect_timeout": self.timeout, "retry": Retry(NoBackoff(), 0)}

    def async_options(self) -> dict[str, Any]:
        return dict(self.options(), retry=redis.asyncio.retry.Retry(NoBackoff(), 0))

    def database(self) -> int:
        return int(redis.connection.parse_url(self.url).get("db", 0))  # type: ignore[no-untyped-call]

    def client(self) -> Any:
        return redis.Redis.from_url(self.url, **self.options())

    def async_client(self) -> Any:
        return redis.asyncio.Redis.from_url(self.url, **self.async_options())

    def subscriber(self, client: Any, key: str) -> Any:
        """A pub/sub connection that hears the announcements of `key`'s changes."""
        return client.pubsub()

    def answers(self, client: Any, key: str) -> bool:
        """Whether the server that holds `key` answers a PING on an ordinary
        connection (not the subscription's), within the timeout."""
        try:
            return bool(self.node_client(client, key).ping())
        except (redis.RedisError, redis.exceptions.RedisClusterException, OSError):
            return False

    def node_client(self, client: Any, key: str) -> Any:
        return client

    def servers(self, client: Any) -> list[tuple[str, Any]]:
        """Each server that holds keys, named, with a client of its own."""
        return [(self.url, client)]

    def rediscover_after(self, error: BaseException) -> bool:
        """Whether the listener must make a new client: a server's client
        reconnects by itself."""
        return False


class ClusterConnections(Connections):
    """A Redis Cluster, first reached through any node the URL names (see
    seed_urls), then also through any node it was last seen to have: a new
    client starts from all of them, so that a failed node (the URL's too) is
    passed over, at start as after a failure."""

    calls_decide_outage = False

    def __init__(self, url: str, timeout: float) -> None:
        super().__init__(url, timeout)
        self.seeds = seed_urls(url)
        # The first URL carries the user, password and options for every node.
        self.first = self.seeds[0]
        self.known: dict[str, tuple[str, int]] = {}

    def _startup(self) -> list[tuple[str, int]]:
        # Read here, not at construction: a URL the client cannot read fails
        # where its other errors are reported.
        return list(dict.fromkeys([*self.known.values(), *map(_host_port, self.seeds)]))

    def database(self) -> int:
        return 0  # a cluster has one

    def client(self) -> Any:
        nodes = [
            redis.cluster.ClusterNode(host, port)  # type: ignore[no-untyped-call]
            for host, port in self._startup()
        ]
        client = redis.cluster.RedisCluster.from_url(self.first, startup_nodes=nodes, **self.options())
        self.known.update((node.name, (node.host, node.port)) for node in client.get_nodes())  # type: ignore[no-untyped-call]
        return client

    def async_client(self) -> Any:
        nodes = [redis.asyncio.cluster.ClusterNode(host, port) for host, port in self._startup()]
        return redis.asyncio.cluster.RedisCluster.from_url(self.first, startup_nodes=nodes, **self.async_options())

    def subscriber(self, client: Any, key: str) -> Any:
        # Announcements reach every node of a cluster; listen on the node that
        # holds the ban slot, where they are made.
        node = client.get_node_from_key(key)
        return redis.Redis(host=node.host, port=node.port, **self.options()).pubsub()

    def node_client(self, client: Any, key: str) -> Any:
        return client.get_redis_connection(client.get_node_from_key(key))

    def servers(self, client: Any) -> list[tuple[str, Any]]:
        return [(node.name, client.get_redis_connection(node)) for node in client.get_primaries()]

    def rediscover_after(self, error: BaseException) -> bool:
        # A cluster's nodes may have moved: ask again, unless a reply was only late.
        return not isinstance(error, redis.TimeoutError)


def _host_port(url: str) -> tuple[str, int]:
    options = redis.connection.parse_url(url)  # type: ignore[no-untyped-call]
    return str(options.get("host", "localhost")), int(options.get("port", 6379))


def connections(url: str, cluster: bool, timeout: float) -> Connections:
    if not cluster and len(seed_urls(url)) > 1:
        raise ValueError("a list of Redis nodes names a cluster: pass cluster=True (QUELVAR_REDIS_CLUSTER)")
    return (ClusterConnections if cluster else Connections)(url, timeout)


def described(error: BaseException) -> str:
    """What went wrong reaching Redis, as one line that follows "Redis at
    URL" and says what to change: a password refused or missing, a cluster
    setting that does not match the server, else the client's own words."""
    text = str(error).strip().rstrip(".")
    if isinstance(error, redis.AuthenticationError):
        if "HELLO" in text or "NOAUTH" in text.upper() or "required" in text:
            return (
                "wants a password, and QUELVAR_REDIS_URL gives none: redis://:PASSWORD@host:port/db "
                "(redis://USER:PASSWORD@... for an ACL user), or ?password=PASSWORD for a unix socket"
            )
        return f"refused the user or password of QUELVAR_REDIS_URL ({text})"
    if isinstance(error, redis.RedisClusterException) and "cluster mode is not enabled" in text.lower():
        return "is a single server, not a cluster node: unset QUELVAR_REDIS_CLUSTER"
    if isinstance(error, ValueError):  # the client could not read the URL (its words may quote the password)
        return (
            "cannot be reached by that URL: redis://host:port/db, rediss:// or unix:///path, "
            "with / ? # @ in a password percent-encoded"
        )
    return f"is unreachable: {text or type(error).__name__}"


class ServerSettings:
    """What one server does with the keys it holds."""

    def __init__(self, client: Any) -> None:
        self.eviction = self.eviction_of(client)
        self.appendonly = bool(client.info("persistence").get("aof_enabled"))
        try:
            self.snapshots: str | None = str(client.config_get("save").get("save", ""))
        except redis.ResponseError:  # CONFIG may be renamed or refused
            self.snapshots = None

    @staticmethod
    def eviction_of(client: Any) -> str:
        """The server's maxmemory-policy: one INFO."""
        return str(client.info("memory").get("maxmemory_policy", "unknown"))

    @staticmethod
    def evicting(policy: str) -> bool:
        return policy != "noeviction"

    @staticmethod
    def eviction_problem(name: str, policy: str) -> str:
        """What is wrong with a server (named `name`) that may evict keys, and what to do."""
        return (
            f"Redis at {name} has maxmemory-policy {policy}: it may evict spent tokens "
            "and the ban set; set it to noeviction"
        )

    @property
    def evicts(self) -> bool:
        return self.evicting(self.eviction)

    def persistence(self) -> str:
        if self.appendonly:
            return "append-only file: bans and spent tokens survive a restart"
        if self.snapshots:
            return (
                f"snapshots only ({self.snapshots}): a restart forgets the bans and spent tokens "
                "since the last snapshot"
            )
        if self.snapshots is None:
            return "no append-only file, snapshots unknown: a restart may forget bans and spent tokens"
        return "no persistence: a restart forgets every ban and spent token"
