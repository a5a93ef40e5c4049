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
set(MODEL_NAMES demo two_outputs input_64 nan_output dim_10 dim_8192 dim_8193 yolo_cls_opset12
    yolo_cls_opset13 yolo_attention_opset12 yolo_attention_opset13 yolo_attention_opset17
    layer_norm_opset17 split_reduce_opset18 linear_for_256 position_embedding_for_256)
# The networks that meet faults of OpenCV 4.10's importer (the project's patches mend them).
list(APPEND MODEL_NAMES squeeze_excitation_opset13 split_uneven_opset18 group_norm_opset18
     gelu_tanh_opset20 avgpool_padding_pytorch avgpool_padding_other einsum_attention_opset13
     dynamic_size_opset17 dynamo_forms_opset18 lp_norm_unsqueeze_opset13 external_data top_k
     constant_string constant_strings)
# Fused patterns over other axes, Softmax before opset 13, Resize in its modes and opsets, and
# the poolings' padding and dilations; and the forms of those operators that are refused.
list(APPEND MODEL_NAMES fused_axes_opset13 fused_axes_opset11 softmax_opset12
     resize_nearest_opset13 resize_linear_opset13 resize_opset10 upsample_opset9
     resize_antialias_opset19 pool_same_padding)
list(APPEND MODEL_NAMES refused_resize_cubic refused_resize_crop refused_resize_channels
     refused_resize_aspect refused_maxpool_indices refused_maxpool_dilated_same
     refused_avgpool_dilated)
# The networks of the faults that ONNX's conformance tests found: three mended, two
# refused.
list(APPEND MODEL_NAMES reduce_three_axes_opset13 coord_concat_opset13 squeeze_sum_div_opset13
     squeeze_sub_constant gemm_computed_bias)
# Valid networks that ended 4.10's importer by a signal, or that it computed wrong or refused:
# onnxruntime runs them.
set(VALID_FAULT_NETWORKS celu_alpha_initializer gelu_computed_factor gelu_divisor_per_channel
    empty_shape_pieces split_sizes_unnamed slice_huge_step)
list(APPEND MODEL_NAMES ${VALID_FAULT_NETWORKS})

# The MobileNetV3-style classifier: 5x5 depthwise convolutions and HardSwish.
list(APPEND MODEL_NAMES mobilenet_v3_opset14)
set(MODEL_FILES)
foreach(name ${MODEL_NAMES})
  list(APPEND MODEL_FILES "${MODELS_DIR}/${name}.onnx")
endforeach()
# The depthwise convolutions at the edges of their maps: networks with their input tensors,
# listed in the manifest.
list(APPEND MODEL_FILES "${MODELS_DIR}/depthwise/manifest.txt")
add_custom_command(
  OUTPUT ${MODEL_FILES} "${PROGRAM_DIR}/${PROGRAM_MODEL}"
  COMMAND ${RETRIEVAL_PYTHON3} "${CMAKE_SOURCE_DIR}/scripts/make_models.py" "${MODELS_DIR}"
  COMMAND ${CMAKE_COMMAND} -E copy "${MODELS_DIR}/demo.onnx" "${PROGRAM_DIR}/${PROGRAM_MODEL}"
  # The generator leaves unchanged files alone; newer than the generator, they are up to date.
  COMMAND ${CMAKE_COMMAND} -E touch ${MODEL_FILES}
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/make_models.py"
  COMMENT "Generating the networks")

# Networks with one fault each, which must be refused (scripts/make_hostile_networks.py; the
# names are the cases of tests/hostile_networks_test.cpp).
set(HOSTILE_NETWORKS misspelt_weight unnamed_matmul_input input_produced_later cycle
    output_given_twice reduce_of_a_constant weight_dims_beyond_data weight_dims_slightly_beyond_data dims_overflow
    shape_without_data clip_min_empty split_sizes_empty range_empty prelu_slope_empty
    batchnorm_bias_short conv_weight_zero_dim constant_of_shape_value_empty expand_shape_empty
    gather_no_indices_of_a_map gelu_divisor_empty conv_group_zero conv_transpose_group_zero
    conv_strides_beyond_kernel depthwise_dilation_huge conv_input_of_rank_five conv_kernel_beyond_weight
    tile_repeats_beyond_rank argmax_axis_out_of_range group_norm_groups_above_channels
    matmul_third_input mod_by_zero range_of_a_billion constant_of_shape_huge resize_huge_then_pool
    average_pool_kernel_1000)
set(HOSTILE_FILES)
foreach(name ${HOSTILE_NETWORKS})
  list(APPEND HOSTILE_FILES "${MODELS_DIR}/hostile/${name}.onnx")
endforeach()
add_custom_command(
  OUTPUT ${HOSTILE_FILES}
  COMMAND ${RETRIEVAL_PYTHON3} "${CMAKE_SOURCE_DIR}/scripts/make_hostile_networks.py"
          "${MODELS_DIR}/hostile"
  COMMAND ${CMAKE_COMMAND} -E touch ${HOSTILE_FILES}
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/make_hostile_networks.py"
          "${CMAKE_SOURCE_DIR}/scripts/make_models.py"
  COMMENT "Generating the hostile networks")
add_custom_target(models ALL DEPENDS ${MODEL_FILES} ${HOSTILE_FILES})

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

# What the tests expect of the networks: images at the networks' input size, stored
# losslessly, so that the program's blob is their pixels over 255, and what onnxruntime (npm
# package onnxruntime-node), not OpenCV, computes from those pixels, for each network checked.
# The cross-built tests read none of them.
if(RETRIEVAL_TESTS AND NOT WIN32)
  find_program(RETRIEVAL_NODE NAMES node nodejs REQUIRED
               DOC "Node.js, which runs onnxruntime for the tests' expected outputs")
  set(REFERENCE_DIR "${CMAKE_BINARY_DIR}/reference")
  set(REFERENCE_IMAGES coffee.png motorcycle.png retina.png rocket.bmp)
  set(REFERENCE_NETWORKS demo yolo_cls_opset12 yolo_cls_opset13 yolo_attention_opset12
      yolo_attention_opset13 yolo_attention_opset17 layer_norm_opset17 split_reduce_opset18)
  # The networks that meet faults of OpenCV 4.10's importer.
  list(APPEND REFERENCE_NETWORKS squeeze_excitation_opset13 split_uneven_opset18
       group_norm_opset18 gelu_tanh_opset20 avgpool_padding_pytorch avgpool_padding_other
       einsum_attention_opset13 dynamic_size_opset17 dynamo_forms_opset18
       lp_norm_unsqueeze_opset13)
  list(APPEND REFERENCE_NETWORKS fused_axes_opset13 fused_axes_opset11 softmax_opset12
       resize_nearest_opset13 resize_linear_opset13 resize_opset10 upsample_opset9
       resize_antialias_opset19 pool_same_padding)
  list(APPEND REFERENCE_NETWORKS reduce_three_axes_opset13 coord_concat_opset13
       squeeze_sum_div_opset13)
  list(APPEND REFERENCE_NETWORKS ${VALID_FAULT_NETWORKS})

  list(APPEND REFERENCE_NETWORKS mobilenet_v3_opset14)
  # GELU's vector kernel at odd sizes.
  list(APPEND REFERENCE_NETWORKS gelu_sizes_opset20)
  set(reference_images)
  set(reference_inputs)
  foreach(image ${REFERENCE_IMAGES})
    get_filename_component(stem "${image}" NAME_WE)
    list(APPEND reference_images "${REFERENCE_DIR}/images/${image}")
    list(APPEND reference_inputs "${REFERENCE_DIR}/inputs/${stem}.f32")
  endforeach()
  add_custom_command(
    OUTPUT ${reference_images} ${reference_inputs}
    COMMAND ${RETRIEVAL_PYTHON3} "${CMAKE_SOURCE_DIR}/scripts/make_reference_images.py"
            "${RETRIEVAL_SAMPLES_DIR}" "${REFERENCE_DIR}"
    COMMAND ${CMAKE_COMMAND} -E touch ${reference_images} ${reference_inputs}
    DEPENDS "${CMAKE_SOURCE_DIR}/scripts/make_reference_images.py"
            "${CMAKE_SOURCE_DIR}/scripts/make_demo.py"
    COMMENT "Writing the reference images")
  set(reference_outputs)
  foreach(network ${REFERENCE_NETWORKS})
    set(outputs)
    foreach(image ${REFERENCE_IMAGES})
      get_filename_component(stem "${image}" NAME_WE)
      list(APPEND outputs "${REFERENCE_DIR}/${network}/${stem}.f32")
    endforeach()
    # A new onnxruntime (package-lock.json) computes them again.
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E env "NODE_PATH=${RETRIEVAL_DEPS_DIR}" ${RETRIEVAL_NODE}
              "${CMAKE_SOURCE_DIR}/scripts/reference_outputs.js" "${MODELS_DIR}/${network}.onnx"
              "${REFERENCE_DIR}/${network}" ${reference_inputs}
      DEPENDS "${CMAKE_SOURCE_DIR}/scripts/reference_outputs.js" "${MODELS_DIR}/${network}.onnx"
              ${reference_inputs} "${CMAKE_SOURCE_DIR}/package-lock.json"
      COMMENT "Computing the outputs of ${network} with onnxruntime")
    list(APPEND reference_outputs ${outputs})
  endforeach()
  # The depthwise networks' outputs for their own inputs; the manifest, copied last, marks
  # them done.
  set(depthwise_reference "${REFERENCE_DIR}/depthwise/manifest.txt")
  add_custom_command(
    OUTPUT "${depthwise_reference}"
    COMMAND ${CMAKE_COMMAND} -E env "NODE_PATH=${RETRIEVAL_DEPS_DIR}" ${RETRIEVAL_NODE}
            "${CMAKE_SOURCE_DIR}/scripts/depthwise_reference.js" "${MODELS_DIR}/depthwise"
            "${REFERENCE_DIR}/depthwise"
    COMMAND ${CMAKE_COMMAND} -E copy "${MODELS_DIR}/depthwise/manifest.txt" "${depthwise_reference}"
    DEPENDS "${CMAKE_SOURCE_DIR}/scripts/depthwise_reference.js"
            "${MODELS_DIR}/depthwise/manifest.txt" "${CMAKE_SOURCE_DIR}/package-lock.json"
    COMMENT "Computing the depthwise networks' outputs with onnxruntime")
  list(APPEND reference_outputs "${depthwise_reference}")
  add_custom_target(reference_outputs ALL DEPENDS ${reference_images} ${reference_outputs})
  # The networks come from the models target: without this, their command would run here too.
  add_dependencies(reference_outputs models)
endif()
