# One warning policy for every target of the project.
function(dnsgate_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
