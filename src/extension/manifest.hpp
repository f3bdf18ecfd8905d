// The manifest an extension sends in its socket handshake, read strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace support::record {
struct Spec;
}

// The self-description an extension sends in its socket handshake. Every record is read
// strictly: required keys must be there with the right type, optional keys may be missing
// or null, unknown keys are ignored, and a record may also come as an array of its values
// in field order.
namespace extension::manifest {

struct DomainsConfig {
  std::vector<std::string> subscribe;

  static const support::record::Spec& record_spec();
};

struct BinaryConfig {
  std::string path;
  std::optional<std::string> dev_path;
  std::optional<std::string> dev_mode;
  std::optional<nlohmann::json> env;
  std::optional<std::vector<std::string>> args;

  static const support::record::Spec& record_spec();
};

struct Panel {
  std::string id;
  std::string title;
  std::string location;
  std::optional<std::string> icon;
  std::optional<std::int32_t> order;

  static const support::record::Spec& record_spec();
};

struct Screen {
  std::string id;
  std::string title;
  std::string menu_path;
  std::string route;
  std::optional<std::string> icon;

  static const support::record::Spec& record_spec();
};

struct WebComponentConfig {
  bool enabled = false;
  std::string path;  // the bundle file, relative to the extension's folder
  std::optional<std::string> dev_path;
  std::vector<Panel> panels;
  std::vector<Screen> screens;

  static const support::record::Spec& record_spec();
};

struct SettingsConfig {
  bool enabled = false;
  std::string title;
  std::optional<std::string> icon;
  std::optional<std::string> web_component;

  static const support::record::Spec& record_spec();
};

struct UIConfig {
  std::optional<WebComponentConfig> web_component;
  std::optional<SettingsConfig> settings;

  static const support::record::Spec& record_spec();
};

struct Dependency {
  std::string extension;
  std::optional<std::string> version;
  std::optional<bool> optional;
  std::optional<std::string> reason;

  static const support::record::Spec& record_spec();
};

struct ExtensionManifest {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::optional<std::string> author;
  std::optional<std::string> license;
  std::optional<std::string> homepage;
  BinaryConfig binary;
  DomainsConfig domains;
  std::optional<UIConfig> ui;
  std::vector<Dependency> dependencies;
  std::optional<nlohmann::json> settings;

  static const support::record::Spec& record_spec();
};

// Reads a manifest; the error is the reader's text for the first problem found.
support::Result<ExtensionManifest> read_manifest(const nlohmann::json& value);

}  // namespace extension::manifest
