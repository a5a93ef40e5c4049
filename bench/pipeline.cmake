# The indexing benchmark (scripts/bench.sh runs it); not part of the tests.
add_executable(pipeline_bench
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_gallery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_runner.cpp)
target_include_directories(pipeline_bench PRIVATE ${CMAKE_SOURCE_DIR})
# retrieval_options also gives the GBK execution character set, so that the program's lines
# that the benchmark looks for have the bytes the program prints.
target_link_libraries(pipeline_bench PRIVATE store gallery features platform tools opencv
                      Threads::Threads retrieval_options)
add_dependencies(pipeline_bench image_retrieval models)
