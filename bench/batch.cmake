# Batch conversion beside one process per file (bench_batch.cpp): the
# program runs the dibkit command built here, and xargs. See bench/README.md,
# "Batch conversion".
add_executable(bench_batch ${CMAKE_CURRENT_LIST_DIR}/bench_batch.cpp)
target_link_libraries(bench_batch PRIVATE dibkit_host)
target_compile_definitions(bench_batch PRIVATE DIBKIT_COMMAND="$<TARGET_FILE:dibkit>")
add_dependencies(bench_batch dibkit)
# One command builds both and runs the benchmark: ninja bench_batch_run.
add_custom_target(bench_batch_run
  COMMAND bench_batch
  DEPENDS bench_batch dibkit
  USES_TERMINAL
  COMMENT "Batch conversion beside xargs -P, 2,000 small files")
