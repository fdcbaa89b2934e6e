# Makes the Ollama archive of the desktop install test and the sealed entry that pins it:
#   cmake -DFAKE_AI=<fake_ai> -DDIR=<work folder> -DARCHIVE=<out .tgz> -DURL=<address> -DINPUT=<sealer input> -P ollama_archive.cmake
# The archive holds bin/ollama, a copy of fake_ai (named so, it plays `ollama`); the input pins
# the address and the archive's SHA-256, as a release build pins the vendor's archive.
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR}/bin)
file(COPY_FILE ${FAKE_AI} ${DIR}/bin/ollama)
file(CHMOD ${DIR}/bin/ollama PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${ARCHIVE} bin WORKING_DIRECTORY ${DIR} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the Ollama test archive could not be made")
endif()
file(SHA256 ${ARCHIVE} sum)
file(WRITE ${INPUT} "[ollama]\nurl=${URL}\nsha256=${sum}\n")
