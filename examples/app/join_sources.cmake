# cmake -DOUTPUT=file -DINPUTS=a;b;... -P join_sources.cmake
# Writes the INPUTS one after the other into OUTPUT, each ending with a line break.
set(_content "")
foreach(_input IN LISTS INPUTS)
  file(READ ${_input} _text)
  string(APPEND _content "${_text}")
  if(NOT _text MATCHES "\n$")
    string(APPEND _content "\n")
  endif()
endforeach()
file(WRITE ${OUTPUT}.tmp "${_content}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
