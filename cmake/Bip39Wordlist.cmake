# The BIP-39 English word list is taken from the system at build time and never
# kept in the repository. Run as a script (cmake -P) it checks the list's
# checksum and writes one string literal per word; included, it offers
# ozra_bip39_wordlist(target) to attach the generated file to a module.

set(OZRA_BIP39_SHA256 2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda)

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT EXISTS "${WORDLIST}")
    message(FATAL_ERROR "BIP-39 word list ${WORDLIST} is missing (Debian package python3-mnemonic)")
  endif()
  file(SHA256 "${WORDLIST}" sum)
  if(NOT sum STREQUAL OZRA_BIP39_SHA256)
    message(FATAL_ERROR "BIP-39 word list ${WORDLIST} has sha256 ${sum}, expected ${OZRA_BIP39_SHA256}")
  endif()
  file(STRINGS "${WORDLIST}" words)
  list(LENGTH words count)
  if(NOT count EQUAL 2048)
    message(FATAL_ERROR "BIP-39 word list ${WORDLIST} has ${count} words, expected 2048")
  endif()
  set(text "// Generated from ${WORDLIST} at build time.\n")
  foreach(word IN LISTS words)
    string(APPEND text "\"${word}\",\n")
  endforeach()
  file(WRITE "${OUTPUT}.new" "${text}")
  file(RENAME "${OUTPUT}.new" "${OUTPUT}")
  return()
endif()

set(OZRA_BIP39_WORDLIST /usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt
    CACHE FILEPATH "BIP-39 English word list (Debian package python3-mnemonic)")

function(ozra_bip39_wordlist target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/generated/${target})
  set(out ${dir}/bip39_english.inc)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -DWORDLIST=${OZRA_BIP39_WORDLIST} -DOUTPUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/Bip39Wordlist.cmake
    DEPENDS ${OZRA_BIP39_WORDLIST} ${CMAKE_SOURCE_DIR}/cmake/Bip39Wordlist.cmake
    COMMENT "Checking and embedding the BIP-39 English word list"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
