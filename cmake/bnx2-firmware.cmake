# Turns a NetXtreme II firmware bundle into the byte array the driver
# embeds; a file of another length is refused here, at configure time.
set(NIMB_BNX2_BUNDLE_LENGTH 81300)

function(nimb_bnx2_firmware bundle out_dir)
	if(NOT EXISTS ${bundle})
		message(FATAL_ERROR "NetXtreme II firmware bundle ${bundle} not found")
	endif()
	file(SIZE ${bundle} length)
	if(NOT length EQUAL NIMB_BNX2_BUNDLE_LENGTH)
		message(FATAL_ERROR "NetXtreme II firmware bundle ${bundle}: ${length} bytes, not ${NIMB_BNX2_BUNDLE_LENGTH}")
	endif()
	file(READ ${bundle} hex HEX)
	string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
	file(WRITE ${out_dir}/bnx2_firmware_bundle.inc.new
		"constexpr uint8_t bnx2_firmware_bytes[] = {\n${bytes}\n};\n")
	file(COPY_FILE ${out_dir}/bnx2_firmware_bundle.inc.new ${out_dir}/bnx2_firmware_bundle.inc ONLY_IF_DIFFERENT)
	if(NOT CMAKE_SCRIPT_MODE_FILE)
		set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${bundle})
	endif()
endfunction()
