#pragma once
// The application's resource folder, which only the desktop shell can name
// (it knows where its package lies). The remote side asks for it to find
// the trust pin the package carries.
#include <filesystem>
#include <string>

#include "vyr/common/result.hpp"

namespace vyr::remote {

class ResourceFolder {
 public:
  virtual ~ResourceFolder() = default;
  // The folder, or the resolver's own error text.
  virtual Result<std::filesystem::path, std::string> resource_folder() const = 0;
};

}  // namespace vyr::remote
