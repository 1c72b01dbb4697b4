# Writes the desktop entry from its template for the program at the absolute
# path `program`. Exec takes the path quoted, with the characters that are
# special inside quotes escaped, then escaped once more as a string value.
function(ozra_write_desktop_entry template out program app_id)
  string(REGEX REPLACE "([\\\\\"`$])" "\\\\\\1" quoted "${program}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(OZRA_DESKTOP_ENTRY_EXEC "\"${quoted}\"")
  set(OZRA_DESKTOP_APP_ID "${app_id}")
  configure_file("${template}" "${out}" @ONLY)
endfunction()
