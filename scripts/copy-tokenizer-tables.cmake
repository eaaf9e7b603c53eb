# Copies the byte-pair rank tables from the npm cache (SRC, the encoders folder
# of the package tiktoken) into the build's share/tokenizer (DST). A missing
# cache is no failure: the tokenizer then counts with its rule-based estimate.
foreach(_name cl100k_base o200k_base p50k_base)
  if(EXISTS "${SRC}/${_name}.json")
    file(MAKE_DIRECTORY "${DST}")
    file(COPY_FILE "${SRC}/${_name}.json" "${DST}/${_name}.json" ONLY_IF_DIFFERENT)
  else()
    message(STATUS "tokenizer table ${_name} not found in ${SRC} (run scripts/install-deps)")
  endif()
endforeach()
