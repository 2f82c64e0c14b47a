# The cluster driver is compiled in from its source file.
set(CLUSTER_DRIVER_CC ${CMAKE_CURRENT_BINARY_DIR}/generated/entries/cluster_driver.cc)
set(CLUSTER_DRIVER_PY ${CMAKE_CURRENT_SOURCE_DIR}/src/entries/cluster_driver.py)
add_custom_command(
  OUTPUT ${CLUSTER_DRIVER_CC}
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CLUSTER_DRIVER_PY} -DOUT=${CLUSTER_DRIVER_CC}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/src/entries/embed_driver.cmake
  DEPENDS ${CLUSTER_DRIVER_PY} ${CMAKE_CURRENT_SOURCE_DIR}/src/entries/embed_driver.cmake
  COMMENT "Embedding the cluster driver"
  VERBATIM)

list(APPEND PY_SOURCES
  src/entries/train_args_py.cc
  src/entries/train_file_py.cc
  src/entries/chunk_counter_py.cc
  src/entries/train_iter_py.cc
  src/entries/train_parquet_py.cc
  src/entries/run_worker_py.cc
  src/entries/cluster_py.cc
  ${CLUSTER_DRIVER_CC}
)
