# Runs the pages' build and embeds its output; called by pages/CMakeLists.txt under a lock on the
# pages folder, so that build folders building at the same time never read a half-written dist.
# Inputs: PAGES_DIR, DIST_DIR, EMBED (the embed_assets executable), OUTPUT, NPM.
if(NOT EXISTS "${PAGES_DIR}/node_modules")
  message(FATAL_ERROR "${PAGES_DIR}/node_modules is missing: run scripts/setup.sh (it runs npm ci in pages/), "
    "or configure with -DLUMENFOLD_BUILD_PAGES=OFF to embed what ${DIST_DIR} holds")
endif()
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${PAGES_DIR}" RESULT_VARIABLE npm_status)
if(NOT npm_status EQUAL 0)
  message(FATAL_ERROR "npm run build in ${PAGES_DIR} failed (${npm_status})")
endif()
execute_process(COMMAND "${EMBED}" "${DIST_DIR}" "${OUTPUT}" RESULT_VARIABLE embed_status)
if(NOT embed_status EQUAL 0)
  message(FATAL_ERROR "embed_assets failed (${embed_status})")
endif()
