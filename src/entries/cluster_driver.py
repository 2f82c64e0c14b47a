"""The Python side of training on a Dask cluster, for one training call.

The extension runs this text in a module of its own that is not importable
by name, so the probe and the actor class below travel to the workers by
value: a worker needs the extension itself, nothing else of ours.

Every wait is bounded: replies are awaited in short slices, and between two
slices the workers in use are checked to be still there, so a lost worker
ends the call with an error that names it, and Ctrl-C is seen.
"""

WAIT_SLICE = 0.25  # seconds per wait for a reply
START_TIMEOUT = 120.0  # the probe and the start of the actors
CHECK_EVERY = 1.0  # seconds between checks that the workers are there


class ClusterError(Exception):
    """A failure of the cluster (its message is the error's text)."""


def _probe():
    import vantri_tokenizer_native as m

    return m.__version__


class ClusterWorker:
    """One worker state on a Dask worker (an actor)."""

    def __init__(self):
        import vantri_tokenizer_native as m

        self._host = m._WorkerHost()

    def count(self, frame):
        self._host.count_frame(frame)
        return None

    def read_parquet(self, files, column, batch_size):
        import pyarrow.dataset as ds

        data = ds.dataset(files, format="parquet")
        for batch in data.to_batches(columns=[column], batch_size=batch_size, use_threads=True):
            self._host.count([t for t in batch.column(0).to_pylist() if t is not None])
        return None

    def corpus(self):
        return self._host.corpus()

    def assign(self, tokens, n_values, words):
        return self._host.assign(tokens, n_values, words)

    def handle(self, frame):
        return self._host.handle(frame)

    def token_total(self):
        return self._host.token_total()

    def serve(self, host):
        return self._host.serve(host)


class Driver:
    """The actors of one call, one per Dask worker used."""

    def __init__(self, cluster, num_workers, version):
        try:
            import distributed
        except ImportError as e:
            raise ClusterError(
                "cluster training needs dask[distributed]: "
                "pip install 'vantri-tokenizer-native[cluster]' (" + str(e) + ")"
            ) from None
        self._distributed = distributed
        self._client = None
        self._own_client = False
        self._actors = []
        self._futures = []
        self.addresses = []
        self._pending = []
        self._last_check = 0.0
        if isinstance(cluster, str):
            try:
                self._client = distributed.Client(
                    cluster, set_as_default=False, timeout=START_TIMEOUT
                )
            except OSError as e:
                raise ClusterError(
                    "cannot reach the scheduler at " + cluster + ": " + str(e)
                ) from None
            self._own_client = True
        elif isinstance(cluster, distributed.Client):
            self._client = cluster
        else:
            raise TypeError(
                "cluster must be a distributed.Client or a scheduler address (str), got "
                + type(cluster).__name__
            )
        try:
            self._start(num_workers, version)
        except BaseException:
            self.close()
            raise

    def _start(self, num_workers, version):
        workers = sorted(self._client.scheduler_info()["workers"])
        if not workers:
            raise ClusterError("the cluster has no workers")
        if num_workers:
            workers = workers[:num_workers]
        # The package on every worker, before any work.
        probes = [
            self._client.submit(_probe, workers=[w], allow_other_workers=False, pure=False)
            for w in workers
        ]
        self._wait_futures(probes, workers, "the import probe")
        for w, f in zip(workers, probes):
            if f.status == "error":
                e = f.exception()
                raise ClusterError(
                    "cluster worker " + w + " cannot import vantri_tokenizer_native: "
                    + type(e).__name__ + ": " + str(e)
                )
            got = f.result()
            if got != version:
                raise ClusterError(
                    "cluster worker " + w + " has vantri_tokenizer_native " + str(got)
                    + ", this process " + version
                )
        del probes
        self._futures = [
            self._client.submit(
                ClusterWorker, workers=[w], allow_other_workers=False, actor=True, pure=False
            )
            for w in workers
        ]
        self.addresses = workers
        self._wait_futures(self._futures, workers, "starting the workers")
        for w, f in zip(workers, self._futures):
            if f.status == "error":
                e = f.exception()
                raise ClusterError(
                    "cluster worker " + w + " failed to start: " + type(e).__name__ + ": " + str(e)
                )
        # The proxies bind to the current client, which need not be the
        # default one.
        with self._client.as_current():
            self._actors = [f.result() for f in self._futures]
        self._pending = [None] * len(self._actors)

    def _wait_futures(self, futures, workers, what):
        import time

        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if all(f.done() for f in futures):
                return
            if time.monotonic() > deadline:
                late = [w for w, f in zip(workers, futures) if not f.done()]
                raise ClusterError(
                    what + " timed out after " + str(int(START_TIMEOUT)) + " s on cluster workers "
                    + ", ".join(late)
                )
            time.sleep(0.05)

    def size(self):
        return len(self._actors)

    def _check(self, what, force=False):
        """Raises naming the first worker in use that is gone."""
        import time

        now = time.monotonic()
        if not force and now - self._last_check < CHECK_EVERY:
            return
        self._last_check = now
        present = self._client.scheduler_info()["workers"]
        for i, (w, f) in enumerate(zip(self.addresses, self._futures)):
            if w not in present or f.status not in ("finished", "pending"):
                raise ClusterError(
                    "cluster worker " + str(i) + " (" + w + ") was lost during " + what
                )

    def _call(self, i, what, method, *args):
        """Starts method on worker i's actor. The proxy itself refuses a call
        once it knows the worker is gone: that is a lost worker too."""
        try:
            return getattr(self._actors[i], method)(*args)
        except Exception as e:
            lost = self._futures[i].status not in ("finished", "pending")
            raise ClusterError(
                "cluster worker " + str(i) + " (" + self.addresses[i] + ") "
                + ("was lost" if lost else "failed") + " during " + what + ": "
                + type(e).__name__ + ": " + str(e)
            ) from None

    def _each(self, what, method, args):
        """Starts method on every worker, worker i with args[i]."""
        return [self._call(i, what, method, *a) for i, a in enumerate(args)]

    def _result(self, i, fut, what):
        """Worker i's reply, waited for in slices."""
        while True:
            try:
                return fut.result(timeout=WAIT_SLICE)
            except TimeoutError:
                self._check(what)
            except (OSError, self._distributed.comm.CommClosedError) as e:
                # Unreachable: lost, whether or not the scheduler knows yet.
                raise ClusterError(
                    "cluster worker " + str(i) + " (" + self.addresses[i] + ") was lost during "
                    + what + ": " + type(e).__name__ + ": " + str(e)
                ) from None
            except Exception as e:
                raise ClusterError(
                    "cluster worker " + str(i) + " (" + self.addresses[i] + ") failed during "
                    + what + ": " + type(e).__name__ + ": " + str(e)
                ) from None

    def _all(self, futs, what):
        return [self._result(i, f, what) for i, f in enumerate(futs)]

    def exchange(self, frames, what):
        """Sends frame i to worker i, all at once; the reply frames."""
        return self._all(self._each(what, "handle", [(f,) for f in frames]), what)

    def send_texts(self, frames):
        """Frame i (texts of one chunk) to worker i; at most one chunk per
        worker is on its way, so the texts are never all in flight."""
        for i, frame in enumerate(frames):
            if self._pending[i] is not None:
                fut, self._pending[i] = self._pending[i], None
                self._result(i, fut, "counting")
            self._pending[i] = self._call(i, "counting", "count", frame)

    def read_parquet(self, source, column, batch_size):
        """Every worker reads its share of the files."""
        import pyarrow.dataset as ds

        files = ds.dataset(source, format="parquet").files
        n = len(self._actors)
        shares = [files[i::n] for i in range(n)]
        futs = [self._call(i, "reading parquet", "read_parquet", s, column, batch_size)
                if s else None for i, s in enumerate(shares)]
        for i, f in enumerate(futs):
            if f is not None:
                self._result(i, f, "reading parquet")

    def corpus(self):
        for i, fut in enumerate(self._pending):
            if fut is not None:
                self._pending[i] = None
                self._result(i, fut, "counting")
        return self._all(self._each("counting", "corpus", [()] * len(self._actors)), "counting")

    def assign(self, tokens, n_values, words):
        args = [(tokens, n_values, words)] * len(self._actors)
        got = self._all(self._each("assigning", "assign", args), "assigning")
        # Workers that were given no text take no part in the training.
        keep = [i for i, n in enumerate(got) if n > 0]
        dropped = [self._futures[i] for i in range(len(got)) if got[i] == 0]
        self._actors = [self._actors[i] for i in keep]
        self._futures = [self._futures[i] for i in keep]
        self.addresses = [self.addresses[i] for i in keep]
        if dropped:
            self._client.cancel(dropped, force=True)
        return sum(got)

    def streams(self):
        """(host, port, secret, name) of each worker's direct connection for
        the loop's frames, on the address it has in the cluster; None when the
        cluster's own connections are not plain TCP (TLS, say): the frames
        then keep to them, through actor calls."""
        from distributed.comm import get_address_host

        if not all(w.startswith("tcp://") for w in self.addresses):
            return None

        hosts = [get_address_host(w) for w in self.addresses]
        got = self._all(self._each("connecting", "serve", [(h,) for h in hosts]), "connecting")
        return [
            (h, port, secret, "cluster worker " + str(i) + " (" + w + ")")
            for i, (h, (port, secret), w) in enumerate(zip(hosts, got, self.addresses))
        ]

    def token_total(self):
        what = "the token count"
        return sum(self._all(self._each(what, "token_total", [()] * len(self._actors)), what))

    def close(self):
        """Releases the actors (and a client this call made); never fails."""
        futures, self._futures = self._futures, []
        self._actors = []
        self._pending = []
        try:
            if futures and self._client is not None:
                self._client.cancel(futures, force=True)
        except Exception:
            pass
        if self._own_client and self._client is not None:
            try:
                self._client.close(timeout=10)
            except Exception:
                pass
        self._client = None
