# pelm_postgrescluster: the throwaway PostgreSQL server of the provider's tests, which the
# balanced end-to-end test and the provider bench start too. Defined here, beside its source;
# included by this folder's CMakeLists.txt and by bench/provider, which is configured also when
# the tests are not, so whichever comes first defines it.
if(NOT TARGET pelm_postgrescluster)
    add_library(pelm_postgrescluster STATIC
        ${CMAKE_CURRENT_LIST_DIR}/postgrescluster.cpp ${CMAKE_CURRENT_LIST_DIR}/postgrescluster.h)
    target_include_directories(pelm_postgrescluster PUBLIC ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(pelm_postgrescluster PUBLIC Qt5::Core PRIVATE PostgreSQL::PostgreSQL)
endif()
