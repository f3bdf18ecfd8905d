// A registered extension record and the folder path given to socket extensions.
#pragma once

#include <string>

#include "extension/manifest.hpp"

namespace extension::loader {

// A registered extension as the domain router keeps it.
struct Extension {
  std::string id;  // the router's key
  manifest::ExtensionManifest manifest;
  std::string path;  // the extension's folder; UI bundle paths are taken below it
  bool managed = false;  // started and owned by this application; false for socket extensions
};

// The folder path of an extension that registered over the socket. No such folder exists,
// so only a bundle sent in the handshake can be served for it.
inline std::string socket_extension_path(const std::string& extension_id) {
  return "/socket-extension/" + extension_id;
}

}  // namespace extension::loader
