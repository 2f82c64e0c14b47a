// Training on a Dask cluster: the worker host type that cluster workers
// run (`_WorkerHost`), and the coordinator's side, which drives them
// through the cluster driver (cluster_driver.py, compiled in).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/py_ref.h"
#include "lib/result.h"
#include "multiprocess/cluster.h"

namespace vt::py {

// The type `_WorkerHost` (multiprocess/worker_host.h for Python).
PyObject* create_worker_host_type();

// The cluster of one training call: `cluster` is a distributed.Client or a
// scheduler address; `num_workers` caps the workers used (0: all). Checks
// that every worker imports this module, then starts one host on each.
// Null with a Python exception set on failure. The workers are released
// when the object goes (also on errors and Ctrl-C).
std::unique_ptr<mp::Cluster> open_cluster(PyObject* cluster, std::uint64_t num_workers);

// Every worker reads its share of the Parquet files of `source` (what
// pyarrow.dataset.dataset() takes), column `column`, into its counts.
Status cluster_read_parquet(mp::Cluster& cluster, PyObject* source, const std::string& column,
                            std::uint64_t batch_size);

}  // namespace vt::py
