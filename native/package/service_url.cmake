# The service address that a packaged page is built for. A package goes to photographers, so it
# talks to its service over HTTPS only; a plain HTTP address (the stand-in service on this
# machine, say) is accepted only for a build that says it is a local test build.
set(KESTRUNE_SERVICE_URL "" CACHE STRING "The event service's API base built into the package's page")
option(KESTRUNE_LOCAL_TEST_BUILD "Allow a service address that is not HTTPS (local tests only)" OFF)

set(service_host "[A-Za-z0-9]([-A-Za-z0-9.]*[A-Za-z0-9])?(:[0-9]+)?")
set(service_path "(/[-A-Za-z0-9._~/%]*)?")
if(KESTRUNE_SERVICE_URL STREQUAL "")
  message(FATAL_ERROR "package: no service address; give one, e.g. SERVICE_URL=https://api.example.com")
elseif(KESTRUNE_SERVICE_URL MATCHES "^https://${service_host}${service_path}$")
  # the address for every build
elseif(KESTRUNE_SERVICE_URL MATCHES "^http://${service_host}${service_path}$")
  if(NOT KESTRUNE_LOCAL_TEST_BUILD)
    message(FATAL_ERROR "package: the service address ${KESTRUNE_SERVICE_URL} is not https; "
      "a package for it can only be a local test build (LOCAL_TEST_BUILD=1)")
  endif()
  message(STATUS "package: a local test build for ${KESTRUNE_SERVICE_URL}")
else()
  message(FATAL_ERROR "package: ${KESTRUNE_SERVICE_URL} is not a service address "
    "(https://host[:port][/path])")
endif()
