# Sealed build-time data. The host tool qvn_seal writes, into ${CMAKE_BINARY_DIR}/generated:
#   sealed_tables.cpp  the configuration entries (from the cache values below) and the prompt
#                      texts (config/prompts/), sealed with keys drawn at random on each run;
#   hidden_texts.h     the hidden short texts of config/hidden-texts, scrambled.
# Every value below is empty by default, which means "not configured": the build then has no
# accounts and no updates, and still answers with a local AI.
set(QVN_BACKEND_URL "" CACHE STRING "Account backend base address (empty: accounts unavailable)")
set(QVN_BACKEND_KEY "" CACHE STRING "Account backend API key")
set(QVN_SITE_URL "" CACHE STRING "Website base address")
set(QVN_UPDATE_FEED "" CACHE STRING "Address of the update manifest (empty: no updates)")
set(QVN_UPDATE_KEY "" CACHE STRING "Public key that update installers are checked against")
# The Ollama server's Linux archive: its address and SHA-256 (64 hex digits). Without both the
# program never downloads it (the install on the offline-answers page then fails).
set(QVN_OLLAMA_URL "" CACHE STRING "Address of the Ollama server's Linux archive")
set(QVN_OLLAMA_SHA256 "" CACHE STRING "SHA-256 of that archive")

set(QVN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(QVN_PROMPTS_DIR ${CMAKE_SOURCE_DIR}/config/prompts)
set(QVN_PROMPT_FILES
  ${QVN_PROMPTS_DIR}/common ${QVN_PROMPTS_DIR}/attached ${QVN_PROMPTS_DIR}/letter-only
  ${QVN_PROMPTS_DIR}/choice ${QVN_PROMPTS_DIR}/short ${QVN_PROMPTS_DIR}/detailed)
set(QVN_HIDDEN_TEXTS_LIST ${CMAKE_SOURCE_DIR}/config/hidden-texts)

add_library(qvn_sealer STATIC ${CMAKE_SOURCE_DIR}/tools/seal/sealer.cpp)
target_include_directories(qvn_sealer PUBLIC ${CMAKE_SOURCE_DIR}/tools/seal ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qvn_sealer PUBLIC OpenSSL::Crypto)
add_executable(qvn_seal ${CMAKE_SOURCE_DIR}/tools/seal/main.cpp)
target_link_libraries(qvn_seal PRIVATE qvn_sealer)

function(_qvn_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

# qvn_seal_tables(<out.cpp> <prefix>): seals the values of the variables <prefix>_BACKEND_URL,
# _BACKEND_KEY, _SITE_URL, _UPDATE_FEED, _UPDATE_KEY, _OLLAMA_URL and _OLLAMA_SHA256 with the
# prompt texts into <out.cpp>.
# An entry whose values are all empty is left out. Use <out.cpp> as a source in the directory
# that calls this.
function(qvn_seal_tables out_cpp prefix)
  set(sections "")
  foreach(layout "backend:url=BACKEND_URL:key=BACKEND_KEY" "site:url=SITE_URL"
               "update:feed=UPDATE_FEED:key=UPDATE_KEY"
               "ollama:url=OLLAMA_URL:sha256=OLLAMA_SHA256")
    string(REPLACE ":" ";" parts "${layout}")
    list(POP_FRONT parts entry)
    set(lines "")
    set(any FALSE)
    foreach(part IN LISTS parts)
      string(REPLACE "=" ";" kv "${part}")
      list(GET kv 0 key)
      list(GET kv 1 var)
      set(value "${${prefix}_${var}}")
      if(value MATCHES "[\r\n]")
        message(FATAL_ERROR "${prefix}_${var} must be one line")
      endif()
      if(NOT "${value}" STREQUAL "")
        set(any TRUE)
      endif()
      string(APPEND lines "${key}=${value}\n")
    endforeach()
    if(any)
      string(APPEND sections "[${entry}]\n${lines}")
    endif()
  endforeach()
  # The input holds the values in the clear, like the CMake cache it comes from; only the
  # build folder sees it.
  set(input "${out_cpp}.input")
  get_filename_component(out_dir "${out_cpp}" DIRECTORY)
  file(MAKE_DIRECTORY "${out_dir}")
  _qvn_write_if_changed("${input}" "${sections}")
  add_custom_command(OUTPUT ${out_cpp}
    COMMAND qvn_seal tables ${input} ${QVN_PROMPTS_DIR} ${out_cpp}
    DEPENDS qvn_seal ${input} ${QVN_PROMPT_FILES}
    COMMENT "Sealing build-time entries into ${out_cpp}"
    VERBATIM)
endfunction()

# The program's own tables and hidden texts.
qvn_seal_tables(${QVN_GENERATED_DIR}/sealed_tables.cpp QVN)
add_custom_command(OUTPUT ${QVN_GENERATED_DIR}/hidden_texts.h
  COMMAND qvn_seal hidden ${QVN_HIDDEN_TEXTS_LIST} ${QVN_GENERATED_DIR}/hidden_texts.h
  DEPENDS qvn_seal ${QVN_HIDDEN_TEXTS_LIST}
  COMMENT "Scrambling hidden short texts"
  VERBATIM)
add_custom_target(qvn_hidden_texts DEPENDS ${QVN_GENERATED_DIR}/hidden_texts.h)
target_sources(qvn_core PRIVATE ${QVN_GENERATED_DIR}/sealed_tables.cpp)
# Anything that includes hidden_texts.h waits for it through qvn_core.
add_dependencies(qvn_core qvn_hidden_texts)
