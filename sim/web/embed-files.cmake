# Writes the page's files into one C++ source, each as its bytes, the name
# it is served at and its content type (web/PageFiles.h), so that vboard
# carries its page and needs no file beside it when it runs.
#
#   cmake "-DFILES=NAME=PATH|NAME=PATH|..." -DOUTPUT=PageFiles.cpp -P embed-files.cmake

cmake_minimum_required(VERSION 3.20)

if(NOT FILES OR NOT OUTPUT)
    message(FATAL_ERROR "embed-files: give -DFILES=NAME=PATH|... and -DOUTPUT=FILE")
endif()
string(REPLACE "|" ";" files "${FILES}")

set(text "// Written by sim/web/embed-files.cmake from the page's files: do not edit.\n\n")
string(APPEND text "#include \"web/PageFiles.h\"\n\nnamespace vboard::web {\n\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(entry ${files})
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 path)
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "embed-files: no file ${path} for /${name}")
    endif()
    if(name MATCHES "\\.html$")
        set(type "text/html; charset=utf-8")
    elseif(name MATCHES "\\.js$")
        set(type "text/javascript; charset=utf-8")
    elseif(name MATCHES "\\.css$")
        set(type "text/css; charset=utf-8")
    elseif(name MATCHES "\\.png$")
        set(type "image/png")
    elseif(name MATCHES "\\.svg$")
        set(type "image/svg+xml")
    else()
        set(type "application/octet-stream")
    endif()
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    # Lines of 32 bytes, for a compiler's sake.
    string(REGEX REPLACE "(('[^']*',){32})" "\\1\n" bytes "${bytes}")
    string(APPEND text "// /${name}, from ${path}\nconstexpr char kFile${index}[${size} + 1] = {\n${bytes}'\\0'};\n\n")
    string(APPEND table "    {\"/${name}\", \"${type}\", {kFile${index}, ${size}}},\n")
    math(EXPR index "${index} + 1")
endforeach()
string(APPEND text "constexpr PageFile kFiles[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND text "std::span<const PageFile> page_files()\n{\n    return kFiles;\n}\n\n}  // namespace vboard::web\n")
file(WRITE "${OUTPUT}.new" "${text}")
# Unchanged bytes leave the source as it was, and the build with nothing to do.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
