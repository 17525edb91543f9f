# Every setting an operator can make, one row each: the .cmd files that switch it, the table
# of the operator's guide and the package test all follow this list. The DLL's own reading of
# them is the table in src/utils/Settings.cpp (EnableLogToView: src/core_log).
#
#   dnsgate_setting(NAME [PER_PROGRAM] [ENV "VARIABLE=TEXT"] [FLAG "launcher flag"] SET "data"
#                   ON dword|delete OFF dword|delete DEFAULT "text" WHAT "text")
#
# NAME is the REG_DWORD beside EnableLogToView (32-bit view), SET the data that makes the
# setting (the guide's "NAME = SET"); PER_PROGRAM: it may also be set under
# Programs\<image file name>. ON and OFF say what the on and the off file do: write that DWORD,
# or delete the value.

set_property(GLOBAL PROPERTY DNSGATE_SETTINGS "")

function(dnsgate_setting name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PER_PROGRAM" "ENV;FLAG;SET;ON;OFF;DEFAULT;WHAT" "")
  foreach(required SET ON OFF DEFAULT WHAT)
    if(NOT DEFINED arg_${required})
      message(FATAL_ERROR "dnsgate_setting(${name}): ${required} is missing")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY DNSGATE_SETTINGS ${name})
  foreach(field PER_PROGRAM ENV FLAG SET ON OFF DEFAULT WHAT)
    set_property(GLOBAL PROPERTY DNSGATE_SETTING_${name}_${field} "${arg_${field}}")
  endforeach()
endfunction()

dnsgate_setting(EnableLogToView SET 1 ON 1 OFF delete
  DEFAULT "off: the log ring"
  WHAT "the fail level's lines go to a viewer window (`logview --window`) instead of the log ring")
dnsgate_setting(GateAllLookups PER_PROGRAM ENV "DNSGATE_GATE_ALL=1" FLAG "--gate-all" SET 1 ON 1 OFF delete
  DEFAULT "off"
  WHAT "`getaddrinfo`, `GetAddrInfoW` and synchronous `GetAddrInfoExW` are gated too, not only `gethostbyname`")
dnsgate_setting(GateReverseLookups PER_PROGRAM ENV "DNSGATE_GATE_REVERSE=1" FLAG "--gate-reverse" SET 1 ON 1
  OFF delete
  DEFAULT "off"
  WHAT "reverse lookups (`gethostbyaddr`, `getnameinfo`, `GetNameInfoW`) pass a gate of their own, with its own streak")
dnsgate_setting(ServeStaleSeconds PER_PROGRAM ENV "DNSGATE_SERVE_STALE=SECONDS" FLAG "--serve-stale SECONDS"
  SET SECONDS ON 600 OFF delete
  DEFAULT "0: off"
  WHAT "a lookup the gate would refuse gets the name's last answer if that is at most SECONDS old, 600 with the on file; more than 86400 is 86400 from every place, and said (the launcher on its console, the DLL once in the error log)")
# On unless turned off: it only publishes, so the off file writes the 0 and the on file deletes it.
dnsgate_setting(PublishLiveState PER_PROGRAM ENV "DNSGATE_LIVE_STATE=0" FLAG "--no-live-state" SET 0 ON delete
  OFF 0
  DEFAULT "on"
  WHAT "0: the process publishes no live state (`Local\\dnsgate.state.<pid>`) for `dnsgate-stat`")
dnsgate_setting(ShareStreak PER_PROGRAM ENV "DNSGATE_SHARE_STREAK=1" FLAG "--share-streak" SET 1 ON 1 OFF delete
  DEFAULT "off"
  WHAT "one slow-failure streak for every process of the user's session that has it on: a program started during a streak is refused at once")

# The reg commands of a .cmd file and what it says: write the DWORD, or delete the value if it
# is there (so that the off file succeeds on a machine where the value was never set). Every
# outcome is one line; reg's own output is not shown, so that a reg that failed (not run as an
# administrator) never reads as success: the file says so and ends with exit code 1.
# (Not "||" after a command: Wine's cmd runs what follows it after a redirected command that
# succeeded. And no %errorlevel% inside a parenthesised block: it is expanded before the block
# runs. Hence the labels.)
function(_dnsgate_setting_command name state action out)
  set(restart "Restart the programs: each reads its settings once.")
  if(action STREQUAL "delete")
    set(text
      "reg query \"%key%\" /v ${name} /reg:32 >nul 2>&1\n"
      "if not errorlevel 1 goto delete\n"
      "rem Not there, or reg cannot read at all: a key that is always there tells which.\n"
      "reg query \"HKLM\\SOFTWARE\" /reg:32 >nul 2>&1\n"
      "if errorlevel 1 goto failed\n"
      "echo ${name} is not set machine-wide: nothing to do.\n"
      "exit /b 0\n"
      ":delete\n"
      "reg delete \"%key%\" /v ${name} /f /reg:32 >nul 2>&1\n"
      "if errorlevel 1 goto failed\n"
      "echo ${name} deleted machine-wide. ${restart}\n"
      "exit /b 0\n")
  else()
    set(text
      "reg add \"%key%\" /v ${name} /t REG_DWORD /d ${action} /f /reg:32 >nul 2>&1\n"
      "if errorlevel 1 goto failed\n"
      "echo ${name} = ${action} %scope%. ${restart}\n"
      "exit /b 0\n")
  endif()
  string(APPEND text
    ":failed\n"
    "echo ${name}-${state}.cmd: reg failed, nothing was changed: run it as an administrator. 1>&2\n"
    "exit /b 1\n")
  string(CONCAT text ${text})
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Writes settings/<VALUE>-on.cmd and -off.cmd for every setting into folder (CRLF, as cmd.exe
# reads them), installs them, and sets DNSGATE_SETTINGS_TABLE in the caller to the guide's
# table of the settings (Markdown). Given a program, a file writes that program's value, the
# off file too (0, or 1 for a setting whose off is its default's opposite), so that the
# program's on and off both override the machine-wide value; a program given with a folder is
# acted on by its file name, which is what the DLL looks up.
function(dnsgate_settings_files folder)
  get_property(names GLOBAL PROPERTY DNSGATE_SETTINGS)
  set(key "HKLM\\SOFTWARE\\Veltrano\\Ardentia")
  set(table "| registry value (REG_DWORD) | what it does | environment | per program | launcher | default |\n")
  string(APPEND table "|---|---|---|---|---|---|\n")
  foreach(name IN LISTS names)
    foreach(field PER_PROGRAM ENV FLAG SET ON OFF DEFAULT WHAT)
      get_property(${field} GLOBAL PROPERTY DNSGATE_SETTING_${name}_${field})
    endforeach()
    foreach(state on off)
      string(TOUPPER ${state} upper)
      set(action "${${upper}}")
      if(action STREQUAL "delete")
        set(does "deletes ${name}")
        # For one program, the value that means what deleting means machine-wide.
        if(state STREQUAL "off")
          set(program_action 0)
        else()
          set(program_action 1)
        endif()
      else()
        set(does "sets ${name} to ${action}")
        set(program_action "${action}")
      endif()
      if(PER_PROGRAM AND NOT program_action STREQUAL action)
        string(APPEND does " machine-wide, and sets it to ${program_action} for a program")
      endif()
      set(text "@echo off\nrem ${name}-${state}.cmd ${does}.\n")
      if(PER_PROGRAM)
        string(APPEND text
          "rem   ${name}-${state}.cmd              for every program of this machine\n"
          "rem   ${name}-${state}.cmd PROGRAM.EXE  for the programs of that file name only: sets\n"
          "rem                                     ${name} to ${program_action} under Programs\\PROGRAM.EXE\n"
          "rem A program given with its folder is taken by its file name.\n")
      else()
        string(APPEND text "rem ${name} is machine-wide: it takes no program name.\n")
      endif()
      string(APPEND text
        "rem Run it as an administrator, then restart the programs: each reads its settings once.\n"
        "setlocal\nset \"key=${key}\"\nset \"scope=machine-wide\"\n")
      if(PER_PROGRAM)
        _dnsgate_setting_command(${name} ${state} "${action}" machine_command)
        _dnsgate_setting_command(${name} ${state} "${program_action}" program_command)
        string(APPEND text
          "if \"%~1\"==\"\" goto machine\n"
          "set \"key=%key%\\Programs\\%~nx1\"\n"
          "set \"scope=for %~nx1\"\n"
          "if \"%~1\"==\"%~nx1\" goto program\n"
          "echo %~1 has a folder: acting on its file name, %~nx1.\n"
          ":program\n")
        # The program's part ends at its exit; its failed label is its own.
        string(REPLACE ":failed" ":program_failed" program_command "${program_command}")
        string(REPLACE "goto failed" "goto program_failed" program_command "${program_command}")
        string(APPEND text "${program_command}:machine\n${machine_command}")
      else()
        _dnsgate_setting_command(${name} ${state} "${action}" command)
        string(APPEND text
          "if not \"%~1\"==\"\" (\n  echo ${name} is machine-wide: run ${name}-${state}.cmd without a program name. 1>&2\n  exit /b 2\n)\n"
          "${command}")
      endif()
      set(file ${folder}/${name}-${state}.cmd)
      string(REPLACE "\n" "\r\n" text "${text}")
      file(WRITE ${file} "${text}")
      install(FILES ${file} DESTINATION settings COMPONENT release)
    endforeach()
    if(PER_PROGRAM)
      set(per_program "yes")
    else()
      set(per_program "no")
    endif()
    foreach(field ENV FLAG)
      if("${${field}}" STREQUAL "")
        set(${field} "-")
      else()
        set(${field} "`${${field}}`")
      endif()
    endforeach()
    string(APPEND table "| `${name}` = ${SET} | ${WHAT} | ${ENV} | ${per_program} | ${FLAG} | ${DEFAULT} |\n")
  endforeach()
  set(DNSGATE_SETTINGS_TABLE "${table}" PARENT_SCOPE)
endfunction()
