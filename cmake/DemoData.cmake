set(PROGRAM_DIR "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")

# The networks that the demo and the tests run, generated from fixed weights.
set(PYTHON3 /usr/bin/python3)
set(MODELS_DIR "${CMAKE_BINARY_DIR}/models")
set(MODEL_NAMES demo two_outputs input_64 nan_output dim_10 dim_8192 dim_8193 yolo_cls_opset12 yolo_cls_opset13)
set(MODEL_FILES)
foreach(name ${MODEL_NAMES})
  list(APPEND MODEL_FILES "${MODELS_DIR}/${name}.onnx")
endforeach()
add_custom_command(
  OUTPUT ${MODEL_FILES} "${PROGRAM_DIR}/best_2026n_320.onnx"
  COMMAND ${PYTHON3} "${CMAKE_SOURCE_DIR}/scripts/make_models.py" "${MODELS_DIR}"
  COMMAND ${CMAKE_COMMAND} -E copy "${MODELS_DIR}/demo.onnx" "${PROGRAM_DIR}/best_2026n_320.onnx"
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/make_models.py"
  COMMENT "Generating the networks")
add_custom_target(models ALL DEPENDS ${MODEL_FILES})

# The demo laid out beside the program, under the fixed names it looks for (the demo network
# is copied there with the networks above).
add_custom_command(
  OUTPUT "${PROGRAM_DIR}/3.jpg" "${PROGRAM_DIR}/cls.names"
  COMMAND ${PYTHON3} "${CMAKE_SOURCE_DIR}/scripts/make_demo.py" "${RETRIEVAL_SAMPLES_DIR}"
          "${PROGRAM_DIR}"
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/make_demo.py"
  COMMENT "Laying out the demo gallery")
add_custom_target(demo_data ALL DEPENDS "${PROGRAM_DIR}/3.jpg" "${PROGRAM_DIR}/cls.names")
