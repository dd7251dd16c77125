# SHA-256, UUID v4, temporary folders and path helpers with the host's rules.
orvo_library(orvo.support.sys SOURCES hash.cpp fs.cpp DEPS orvo.support PRIVATE_DEPS OpenSSL::Crypto PkgConfig::UUID)
