# The layer check: every root-relative #include of the tree against the table
# of layers below. Run as a script:
#   cmake -DTESSARO_SOURCE_ROOT=<tree> -P check_layers.cmake
# Every target shares one include root, so the compiler finds any header from
# anywhere; this check is what keeps, say, endpoint/ from including apo/. It
# reads only the #include lines of the sources and headers, prints one line
# per include that breaks a rule (file, line, include, rule) and fails when
# there is any.

if(NOT DEFINED TESSARO_SOURCE_ROOT)
  message(FATAL_ERROR "layer check: TESSARO_SOURCE_ROOT is not set")
endif()
get_filename_component(root "${TESSARO_SOURCE_ROOT}" ABSOLUTE)
if(NOT IS_DIRECTORY "${root}")
  message(FATAL_ERROR "layer check: ${root} is not a folder")
endif()

# Layers, each a list of path prefixes (a folder with its slash, or one file).
# A path belongs to the layer of its longest matching prefix, so a few headers
# can sit in the layer they serve rather than in their folder's.
set(layers platform arena vocabulary endpoint array engine control doubles apo server tools bench tests)
set(layer_platform platform/)
# The portable arena under the engine's standby set, below the engine.
set(layer_arena engine/arena/)
# The shared vocabulary of the chains: the parameter set and its table, the
# engine state, the slot frame, the tuning-table row type, the frame's
# contract checks and the stages' life cycle (header-only).
set(layer_vocabulary engine/param_set.h engine/param_table.h engine/engine_state.h engine/slot_frame.h
  engine/tuning_field.h engine/frame_contracts.h engine/stage_spec.h)
set(layer_endpoint endpoint/)
set(layer_array array/)
set(layer_engine engine/)
# The effect's control block is shared by the parameter thread and the effect
# objects; it belongs to the control plane.
set(layer_control control/ apo/control_block.h)
set(layer_doubles doubles/)
# The registration records and the creators' declarations belong to the
# effect objects that fill them in.
set(layer_apo apo/ server/apo_registration_records.h server/effect_creators.h)
set(layer_server server/)
set(layer_tools tools/)
set(layer_bench bench/)
set(layer_tests tests/)

# What each layer may include (besides itself).
set(product platform arena vocabulary endpoint array engine control doubles apo server)
set(may_platform)
set(may_arena platform)
set(may_vocabulary platform)
set(may_endpoint vocabulary platform)
set(may_array endpoint vocabulary platform)
set(may_engine arena array endpoint vocabulary platform)
set(may_control engine arena array endpoint vocabulary platform)
set(may_doubles control platform)
set(may_apo control engine arena array endpoint vocabulary platform)
set(may_server apo control engine arena array endpoint vocabulary platform)
set(may_tools ${product} bench)
set(may_bench ${product} tools tests)
set(may_tests ${product} tools bench)

# The layer of a root-relative path, or "" when no layer holds it.
function(layer_of path out)
  set(best "")
  set(best_length 0)
  foreach(layer ${layers})
    foreach(prefix ${layer_${layer}})
      string(LENGTH "${prefix}" length)
      if(length GREATER best_length)
        string(SUBSTRING "${path}" 0 ${length} head)
        if(head STREQUAL prefix)
          set(best ${layer})
          set(best_length ${length})
        endif()
      endif()
    endforeach()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(globs)
foreach(layer ${layers})
  foreach(prefix ${layer_${layer}})
    if(prefix MATCHES "/$")
      foreach(ext h hpp cpp cc c inl)
        list(APPEND globs "${root}/${prefix}*.${ext}")
      endforeach()
    endif()
  endforeach()
endforeach()
file(GLOB_RECURSE files LIST_DIRECTORIES false ${globs})
list(REMOVE_DUPLICATES files)
list(SORT files)

set(faults 0)
foreach(file ${files})
  file(RELATIVE_PATH relative "${root}" "${file}")
  layer_of("${relative}" from)
  if(from STREQUAL "")
    continue()
  endif()
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  if(NOT lines)
    continue()
  endif()
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" included "${line}")
    layer_of("${included}" to)
    if(to STREQUAL "" OR to STREQUAL from)
      continue()
    endif()
    list(FIND may_${from} ${to} allowed)
    if(allowed EQUAL -1)
      # The line number: the newlines before the first occurrence of the line.
      file(READ "${file}" text)
      string(FIND "${text}" "${line}" position)
      string(SUBSTRING "${text}" 0 ${position} head)
      string(REGEX MATCHALL "\n" breaks "${head}")
      list(LENGTH breaks number)
      math(EXPR number "${number} + 1")
      string(REPLACE ";" ", " rule "${may_${from}}")
      if(rule STREQUAL "")
        set(rule "nothing else")
      endif()
      message("layer check: ${relative}:${number} includes \"${included}\" (layer ${to}), "
        "but layer ${from} may include only ${from} and: ${rule}")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

if(faults GREATER 0)
  message(FATAL_ERROR "layer check: ${faults} include(s) break the layer rules (table in cmake/check_layers.cmake)")
endif()
