# Where a Linux installation puts the product: each place is named once here.
# platform/product_paths.cpp builds every path the programs use from these,
# with the install root in front, and the install rules put every file there.
set(VASQUILL_PRODUCT_DIR "/usr/lib/vasquill")
set(VASQUILL_COMPONENT_DIR "${VASQUILL_PRODUCT_DIR}/component")
# The adapter at its install name, the software UKey driver (vendor "test")
# and the PKCS#11 driver (vendor "p11").
set(VASQUILL_ADAPTER_DIR "${VASQUILL_PRODUCT_DIR}")
set(VASQUILL_SOFTKEY_DIR "${VASQUILL_PRODUCT_DIR}/softkey")
set(VASQUILL_P11_DIR "${VASQUILL_PRODUCT_DIR}/p11")
set(VASQUILL_TOOLS_DIR "/usr/bin")

# The private keys that sign the adapter and the product's own drivers as they
# are installed; they are read only by the install step and never enter the
# build.  The defaults are the development signer's, which the build trusts by
# default (VASQUILL_SIGNER_PUBLIC_KEY, VASQUILL_SIGNER_CERTIFICATE).
set(VASQUILL_SIGNER_HEXKEY "${PROJECT_SOURCE_DIR}/keys/development/hexkey.pem" CACHE FILEPATH
    "Private key that makes the type-0 signature files at install time")
set(VASQUILL_SIGNER_CERTIFICATE_KEY "${PROJECT_SOURCE_DIR}/keys/development/cert.pem" CACHE FILEPATH
    "Private key of the signer certificate that makes the type-1 signature files at install time")

# Everything the install rules put down, for builds of the product alone
# (scripts/stage, scripts/package).
add_custom_target(product)

# vasquill_install(<target> DIRECTORY <place> COMPONENT <component>
#                  [SIGN <type>] [BUNDLE])
# Installs the target's file into the place (one of the directories above,
# below the install root); BUNDLE puts it in <place>/<target>.app/Contents/MacOS.
# SIGN writes its signature file of that type beside it.
function(vasquill_install target)
  cmake_parse_arguments(ARG "BUNDLE" "DIRECTORY;COMPONENT;SIGN" "" ${ARGN})
  set(destination "${VASQUILL_ROOT}${ARG_DIRECTORY}")
  if(ARG_BUNDLE)
    set(destination "${destination}/${target}.app/Contents/MacOS")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION "${destination}" LIBRARY DESTINATION "${destination}"
          COMPONENT ${ARG_COMPONENT})
  add_dependencies(product ${target})
  if(DEFINED ARG_SIGN)
    if(ARG_SIGN STREQUAL "0")
      set(key "${VASQUILL_SIGNER_HEXKEY}")
    else()
      set(key "${VASQUILL_SIGNER_CERTIFICATE_KEY}")
    endif()
    install(CODE "vasquill_sign_installed(\"$<TARGET_FILE:vasquill-sign>\" ${ARG_SIGN} \"${key}\"
                  \"${destination}/$<TARGET_FILE_NAME:${target}>\")"
            COMPONENT ${ARG_COMPONENT})
    add_dependencies(product vasquill-sign)
  endif()
endfunction()

# The install step's signer, defined once for every install script: it signs
# the library installed at its place (below DESTDIR, when set) and lists the
# signature file in the install manifest as cmake lists what it installs.
install(CODE [[
  function(vasquill_sign_installed signer type key library)
    set(installed "$ENV{DESTDIR}${library}")
    execute_process(COMMAND "${signer}" sign --type ${type} --key "${key}" "${installed}"
                    RESULT_VARIABLE result OUTPUT_QUIET)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "cannot sign ${installed} with ${key}")
    endif()
    file(CHMOD "${installed}.sig" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    message(STATUS "Signed (type ${type}): ${installed}.sig")
    set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${library}.sig" PARENT_SCOPE)
  endfunction()
]] ALL_COMPONENTS)
