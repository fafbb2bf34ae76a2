# The configure check of the designer address (PANELWRIGHT_DESIGNER_URL).
#
# The program takes the address literally: it navigates its window there and
# admits the page at that scheme, host and port (with its path exactly, or any
# path when the path is "/"). The check admits only addresses that the
# program's URL parser reads as written and that fit in its string constant
# and its navigation script:
#   https://HOST[:PORT]/[PATH/]
#   HOST  a host name of ASCII letters, digits, "-" and "_" in dot-separated
#         labels (international names in their xn-- form are not admitted),
#         a dotted IPv4 address, or an IPv6 address in brackets;
#   PORT  1 to 5 digits, at most 65535;
#   PATH  printable ASCII except space, quotes, backslash, "?" and "#"
#         (percent-encode those).
# No user name or password: a secret compiled into the program would be
# readable by anyone who has it.

set(_pw_h16 "[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?")
set(_pw_ipv4_part "(0|[1-9][0-9]?[0-9]?)")

# Sets OUT to "" when ADDRESS can be the designer address, else to the reason.
function(pw_designer_url_problem address out)
  set(problem "")
  if(NOT address MATCHES "^https://([^/]*)(/.*)$")
    set(problem "it must start with https:// and have a path")
  else()
    set(authority "${CMAKE_MATCH_1}")
    set(path "${CMAKE_MATCH_2}")
    if(NOT path MATCHES "^/([^?#]*/)?$")
      set(problem "the path must end in '/' and hold no query or fragment")
    elseif(NOT path MATCHES "^[]A-Za-z0-9._~!$&()*+,;=:@%/{}|^`<>[-]*$")
      set(problem "the path may hold only printable ASCII without space, quotes and backslash (percent-encode others)")
    elseif(authority MATCHES "@")
      set(problem "a user name or password is not admitted")
    elseif(authority MATCHES "^\\[([^]]*)\\](:(.*))?$")
      set(host "${CMAKE_MATCH_1}")
      set(port "${CMAKE_MATCH_3}")
      set(has_port "${CMAKE_MATCH_2}")
      _pw_ipv6_problem("${host}" problem)
    elseif(authority MATCHES "^([^:]*)(:(.*))?$")
      set(host "${CMAKE_MATCH_1}")
      set(port "${CMAKE_MATCH_3}")
      set(has_port "${CMAKE_MATCH_2}")
      _pw_host_name_problem("${host}" problem)
    endif()
    if(problem STREQUAL "" AND NOT has_port STREQUAL "")
      if(NOT port MATCHES "^[0-9][0-9]?[0-9]?[0-9]?[0-9]?$" OR port GREATER 65535)
        set(problem "the port must be a number from 0 to 65535")
      endif()
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

function(_pw_host_name_problem host out)
  set(problem "")
  if(NOT host MATCHES "^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*\\.?$")
    set(problem "the host must be a name of ASCII letters, digits, '-' and '_', or an IP address")
  elseif(host MATCHES "(^|\\.)[xX][nN]--")
    set(problem "international host names (xn--) are not admitted")
  else()
    string(REGEX REPLACE "\\.$" "" trimmed "${host}")
    string(REGEX MATCH "[^.]*$" last "${trimmed}")
    # A name whose last label is a number is read as an IPv4 address.
    if(last MATCHES "^[0-9]+$" OR last MATCHES "^0[xX][0-9A-Fa-f]*$")
      if(NOT host MATCHES "^${_pw_ipv4_part}\\.${_pw_ipv4_part}\\.${_pw_ipv4_part}\\.${_pw_ipv4_part}$")
        set(problem "the host ends in a number but is not a dotted IPv4 address")
      else()
        string(REPLACE "." ";" parts "${host}")
        foreach(part IN LISTS parts)
          if(part GREATER 255)
            set(problem "an IPv4 address has parts from 0 to 255")
          endif()
        endforeach()
      endif()
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

function(_pw_ipv6_problem host out)
  set(problem "the host is not an IPv6 address of hexadecimal groups")
  set(side "^(${_pw_h16}(:${_pw_h16})*)?$")
  string(FIND "${host}" "::" first)
  string(FIND "${host}" "::" last REVERSE)
  if(first EQUAL -1)
    string(REGEX MATCHALL "[^:]+" groups "${host}")
    list(LENGTH groups count)
    if(host MATCHES "${side}" AND count EQUAL 8)
      set(problem "")
    endif()
  elseif(first EQUAL last)
    string(SUBSTRING "${host}" 0 ${first} left)
    math(EXPR after "${first} + 2")
    string(SUBSTRING "${host}" ${after} -1 right)
    string(REGEX MATCHALL "[^:]+" groups "${left}:${right}")
    list(LENGTH groups count)
    if(left MATCHES "${side}" AND right MATCHES "${side}" AND count LESS 8)
      set(problem "")
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()
