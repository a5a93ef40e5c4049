# The networks that the demo and the tests run, generated from fixed weights.
# Their generators import OpenCV, NumPy and ONNX, which the setup installs from Debian for
# Debian's interpreter: a python3 earlier in PATH (pyenv, a virtualenv) may lack them.
function(imports_generator_modules result candidate)
  execute_process(COMMAND "${candidate}" -c "import cv2, numpy, onnx" RESULT_VARIABLE status
                  OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
find_program(RETRIEVAL_PYTHON3 NAMES python3 VALIDATOR imports_generator_modules REQUIRED
             DOC "A python3 that imports cv2, numpy and onnx (scripts/setup.sh installs them)")
set(MODELS_DIR "${CMAKE_BINARY_DIR}/models")
set(MODEL_NAMES demo two_outputs input_64 nan_output dim_10 dim_8192 dim_8193 yolo_cls_opset12 yolo_cls_opset13)
set(MODEL_FILES)
foreach(name ${MODEL_NAMES})
  list(APPEND MODEL_FILES "${MODELS_DIR}/${name}.onnx")
endforeach()
add_custom_command(
  OUTPUT ${MODEL_FILES} "${PROGRAM_DIR}/${PROGRAM_MODEL}"
  COMMAND ${RETRIEVAL_PYTHON3} "${CMAKE_SOURCE_DIR}/scripts/make_models.py" "${MODELS_DIR}"
  COMMAND ${CMAKE_COMMAND} -E copy "${MODELS_DIR}/demo.onnx" "${PROGRAM_DIR}/${PROGRAM_MODEL}"
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/make_models.py"
  COMMENT "Generating the networks")
add_custom_target(models ALL DEPENDS ${MODEL_FILES})

# The demo laid out beside the program, under the fixed names it looks for (the demo network
# is copied there with the networks above).
set(DEMO_FILES "${PROGRAM_DIR}/${PROGRAM_QUERY_IMAGE}" "${PROGRAM_DIR}/${PROGRAM_CLASS_LIST}")
add_custom_command(
  OUTPUT ${DEMO_FILES}
  COMMAND ${RETRIEVAL_PYTHON3} "${CMAKE_SOURCE_DIR}/scripts/make_demo.py" "${RETRIEVAL_SAMPLES_DIR}"
          "${PROGRAM_DIR}/${PROGRAM_GALLERY}" ${DEMO_FILES}
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/make_demo.py"
  COMMENT "Laying out the demo gallery")
add_custom_target(demo_data ALL DEPENDS ${DEMO_FILES})
