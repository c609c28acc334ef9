# The pictures, the API reference (openapi.json) and the web page (page/) in src/app/web/assets are
# compiled into the server: a small host program turns them into a table of gzip + base64 payloads
# (a generated C++ source in the build tree) that the store decodes on first use. The scripts that
# draw the pictures stay outside.
set(KIVO_ASSET_DIR src/app/web/assets)
# Recorded instead of the files' own times, so that every build of the same tree is identical.
set(KIVO_ASSET_MODTIME 1547476855)
file(GLOB KIVO_ASSET_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${KIVO_ASSET_DIR}/*.png
     ${PROJECT_SOURCE_DIR}/${KIVO_ASSET_DIR}/*.json
     ${PROJECT_SOURCE_DIR}/${KIVO_ASSET_DIR}/page/*.html ${PROJECT_SOURCE_DIR}/${KIVO_ASSET_DIR}/page/*.css
     ${PROJECT_SOURCE_DIR}/${KIVO_ASSET_DIR}/page/*.js ${PROJECT_SOURCE_DIR}/${KIVO_ASSET_DIR}/page/*.svg)
list(SORT KIVO_ASSET_FILES)

add_executable(kivo_embed_assets ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(kivo_embed_assets PRIVATE ZLIB::ZLIB OpenSSL::Crypto)

set(KIVO_ASSET_TABLE ${PROJECT_BINARY_DIR}/generated/app/web/asset_table.cpp)
add_custom_command(
  OUTPUT ${KIVO_ASSET_TABLE}
  COMMAND kivo_embed_assets ${KIVO_ASSET_TABLE} ${KIVO_ASSET_DIR} ${KIVO_ASSET_MODTIME}
          ${KIVO_ASSET_FILES}
  DEPENDS kivo_embed_assets ${KIVO_ASSET_FILES}
  COMMENT "Embedding the assets of ${KIVO_ASSET_DIR}"
  VERBATIM)
target_sources(kivo_web_assets PRIVATE ${KIVO_ASSET_TABLE})
