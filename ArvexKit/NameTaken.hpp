#pragma once
// The chosen device name is in use. `status` says why ("offline": the device holding the name is
// offline and may be replaced; "taken": it is not), `suggested` offers another name.

#include <exception>
#include <optional>
#include <string>

namespace arvex {

class NameTaken : public std::exception {
  public:
    NameTaken(std::string status, std::optional<std::string> suggested)
        : status(std::move(status)), suggested(std::move(suggested)),
          description_("The name is already used by another device.") {}

    std::string status;
    std::optional<std::string> suggested;

    bool canReplace() const { return status == "offline"; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const NameTaken& other) const { return status == other.status && suggested == other.suggested; }

  private:
    std::string description_;
};

} // namespace arvex
