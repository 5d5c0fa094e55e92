# Protobuf and gRPC code generation.
#
# zv_proto_library(<target> PROTOS a.proto ... [GRPC] [IMPORT_DIR dir]
#                  [SOURCES ...] [DEPS ...])
#
# Compiles the .proto files at build time into a static library <target>
# together with the hand-written SOURCES. Each file is compiled relative to
# IMPORT_DIR (default: the calling folder), so its import path, and the name
# under which its descriptor is registered, is its path below that folder
# ("token.proto"). Outputs go to ${PROJECT_BINARY_DIR}/gen/<folder>/<import
# path>, so code includes them as "api/access/token/token.pb.h" and two
# folders may each hold a file of the same name.
#
# GRPC adds the service stubs (<name>.grpc.pb.h) and the gMock stubs
# (<name>_mock.grpc.pb.h, for tests only) and links grpc++.
# DEPS are linked publicly. Those that are proto libraries lend their import
# folders to protoc so that their files can be imported; such a library must
# be defined before (in a folder that sorts earlier, or earlier in the same
# CMakeLists.txt), since its folders are read when this one is configured.

find_program(ZV_PROTOC protoc)
find_program(ZV_GRPC_CPP_PLUGIN grpc_cpp_plugin)
pkg_check_modules(ZV_PROTOBUF IMPORTED_TARGET GLOBAL protobuf)
pkg_check_modules(ZV_GRPCPP IMPORTED_TARGET GLOBAL grpc++)
# gRPC's own locks, for their process-wide settings.
pkg_check_modules(ZV_ABSL_SYNCHRONIZATION IMPORTED_TARGET GLOBAL absl_synchronization)
if(ZV_PROTOBUF_FOUND)
  pkg_get_variable(ZV_PROTOBUF_INCLUDEDIR protobuf includedir)
endif()

function(zv_proto_library name)
  cmake_parse_arguments(ARG "GRPC" "IMPORT_DIR" "PROTOS;SOURCES;DEPS" ${ARGN})
  if(NOT ARG_PROTOS)
    message(FATAL_ERROR "zv_proto_library(${name}): no PROTOS given")
  endif()
  if(NOT ZV_PROTOC OR NOT ZV_PROTOBUF_FOUND)
    message(FATAL_ERROR "zv_proto_library(${name}): protoc and protobuf are needed (scripts/install-deps)")
  endif()
  if(ARG_GRPC AND (NOT ZV_GRPC_CPP_PLUGIN OR NOT ZV_GRPCPP_FOUND))
    message(FATAL_ERROR "zv_proto_library(${name}): grpc_cpp_plugin and grpc++ are needed (scripts/install-deps)")
  endif()

  set(import_dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_IMPORT_DIR)
    get_filename_component(import_dir ${ARG_IMPORT_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${import_dir})
  set(out_dir ${PROJECT_BINARY_DIR}/gen/${folder})

  # Import folders: our own, those of proto libraries we depend on, and the
  # one holding the well-known types (google/protobuf/wrappers.proto).
  set(import_dirs ${import_dir})
  set(dep_protos "")
  foreach(dep ${ARG_DEPS})
    if(TARGET ${dep})
      get_target_property(dep_dirs ${dep} ZV_PROTO_IMPORT_DIRS)
      if(dep_dirs)
        list(APPEND import_dirs ${dep_dirs})
      endif()
      get_target_property(dep_files ${dep} ZV_PROTO_FILES)
      if(dep_files)
        list(APPEND dep_protos ${dep_files})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES import_dirs)
  set(import_flags "")
  foreach(dir ${import_dirs})
    list(APPEND import_flags -I${dir})
  endforeach()
  if(ZV_PROTOBUF_INCLUDEDIR)
    list(APPEND import_flags -I${ZV_PROTOBUF_INCLUDEDIR})
  endif()

  set(generated "")
  set(abs_protos "")
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${import_dir} ${abs})
    if(rel MATCHES "^\\.\\./")
      message(FATAL_ERROR "zv_proto_library(${name}): ${proto} is outside ${import_dir}")
    endif()
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outs ${out_dir}/${stem}.pb.h ${out_dir}/${stem}.pb.cc)
    set(cmd ${ZV_PROTOC} ${import_flags} --cpp_out=${out_dir})
    set(tools ${ZV_PROTOC})
    if(ARG_GRPC)
      list(APPEND outs ${out_dir}/${stem}.grpc.pb.h ${out_dir}/${stem}.grpc.pb.cc
        ${out_dir}/${stem}_mock.grpc.pb.h)
      list(APPEND cmd --plugin=protoc-gen-grpc=${ZV_GRPC_CPP_PLUGIN}
        --grpc_out=generate_mock_code=true:${out_dir})
      list(APPEND tools ${ZV_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${cmd} ${abs}
      DEPENDS ${abs} ${dep_protos} ${tools}
      COMMENT "Generating C++ from ${folder}/${rel}"
      VERBATIM)
    list(APPEND generated ${outs})
    list(APPEND abs_protos ${abs})
  endforeach()

  add_library(${name} STATIC ${generated} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  # Generated files include the files they import by import path.
  target_include_directories(${name} PUBLIC ${out_dir})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PkgConfig::ZV_PROTOBUF Threads::Threads)
  if(ARG_GRPC)
    target_link_libraries(${name} PUBLIC PkgConfig::ZV_GRPCPP)
  endif()
  set(all_protos ${abs_protos} ${dep_protos})
  list(REMOVE_DUPLICATES all_protos)
  set_target_properties(${name} PROPERTIES
    ZV_PROTO_IMPORT_DIRS "${import_dirs}"
    ZV_PROTO_FILES "${all_protos}")
endfunction()
