// Record readers of extension manifests: domains, binary, UI panels, screens, dependencies.
#include "extension/manifest.hpp"

#include "support/record.hpp"

namespace extension::manifest {

namespace rec = support::record;
using rec::defaulted;
using rec::field;

namespace {

// In the array form a record may stop before trailing list fields, which are then empty.
// Only the web component has such a tail (its panels and screens).
rec::Field web_component_field() {
  // Starts from the ordinary entry for this member and swaps only its read function, so the rest
  // of the entry stays as field() made it.
  rec::Field f = field<&UIConfig::web_component>("webComponent");
  // The unary plus turns the lambda into a plain function pointer, which works only because it
  // captures nothing. The object arrives untyped and is cast to UIConfig, so this entry may be
  // used in UIConfig's spec alone.
  f.read = +[](const rec::Json& j, void* object, rec::Hint) -> support::Status {
    auto& slot = static_cast<UIConfig*>(object)->web_component;
    // An explicit null clears the slot instead of failing, so the manifest then counts as having
    // no web component.
    if (j.is_null()) {
      slot.reset();
      return support::ok_status();
    }
    // Both counts mirror the list in WebComponentConfig::record_spec: five fields, the last two of
    // them lists. A field added there must be counted here too, or short arrays are padded to the
    // wrong length.
    constexpr std::size_t kFields = 5;
    constexpr std::size_t kWithoutLists = 3;
    // Sizes 3 and 4 are completed: [true, "ui.js", null] gains two empty arrays, for panels and
    // screens, and a four-value array gains one, for screens. With two values or fewer a field
    // that is no list is absent, so the array goes to the reader unpadded.
    if (j.is_array() && j.size() >= kWithoutLists && j.size() < kFields) {
      rec::Json padded = j;
      while (padded.size() < kFields) padded.push_back(rec::Json::array());
      return rec::read_value(padded, slot);
    }
    return rec::read_value(j, slot);
  };
  return f;
}

}  // namespace

// Like the other record_spec methods here, builds the spec on the first call and returns the same
// object from then on. The language makes that first initialisation thread-safe.
const rec::Spec& DomainsConfig::record_spec() {
  using R = DomainsConfig;
  static const rec::Spec spec{"DomainsConfig", {field<&R::subscribe>("subscribe")}};
  return spec;
}

const rec::Spec& BinaryConfig::record_spec() {
  using R = BinaryConfig;
  // The order of entries is part of the format, because the array form matches values by position.
  // Swapping devPath and devMode, both optional strings, would mix up their values without any
  // type error.
  static const rec::Spec spec{"BinaryConfig",
                              {
                                  field<&R::path>("path"),
                                  field<&R::dev_path>("devPath"),
                                  field<&R::dev_mode>("devMode"),
                                  field<&R::env>("env"),
                                  field<&R::args>("args"),
                              }};
  return spec;
}

const rec::Spec& Panel::record_spec() {
  using R = Panel;
  static const rec::Spec spec{"Panel",
                              {
                                  field<&R::id>("id"),
                                  field<&R::title>("title"),
                                  field<&R::location>("location"),
                                  field<&R::icon>("icon"),
                                  field<&R::order>("order"),
                              }};
  return spec;
}

const rec::Spec& Screen::record_spec() {
  using R = Screen;
  static const rec::Spec spec{"Screen",
                              {
                                  field<&R::id>("id"),
                                  field<&R::title>("title"),
                                  field<&R::menu_path>("menuPath"),
                                  field<&R::route>("route"),
                                  field<&R::icon>("icon"),
                              }};
  return spec;
}

const rec::Spec& WebComponentConfig::record_spec() {
  using R = WebComponentConfig;
  // The two lists have to stay last: web_component_field pads short arrays only at their end.
  static const rec::Spec spec{"WebComponentConfig",
                              {
                                  field<&R::enabled>("enabled"),
                                  field<&R::path>("path"),
                                  field<&R::dev_path>("devPath"),
                                  field<&R::panels>("panels", defaulted),
                                  field<&R::screens>("screens", defaulted),
                              }};
  return spec;
}

const rec::Spec& SettingsConfig::record_spec() {
  using R = SettingsConfig;
  // Here webComponent is an optional string, unlike the key of the same name in UIConfig, which
  // holds a whole record.
  static const rec::Spec spec{"SettingsConfig",
                              {
                                  field<&R::enabled>("enabled"),
                                  field<&R::title>("title"),
                                  field<&R::icon>("icon"),
                                  field<&R::web_component>("webComponent"),
                              }};
  return spec;
}

const rec::Spec& UIConfig::record_spec() {
  using R = UIConfig;
  static const rec::Spec spec{"UIConfig",
                              {
                                  web_component_field(),
                                  field<&R::settings>("settings"),
                              }};
  return spec;
}

const rec::Spec& Dependency::record_spec() {
  using R = Dependency;
  static const rec::Spec spec{"Dependency",
                              {
                                  field<&R::extension>("extension"),
                                  field<&R::version>("version"),
                                  field<&R::optional>("optional"),
                                  field<&R::reason>("reason"),
                              }};
  return spec;
}

const rec::Spec& ExtensionManifest::record_spec() {
  using R = ExtensionManifest;
  // The settings value is kept as raw JSON, so its content is not read against a spec; the
  // settings inside ui are a SettingsConfig record.
  static const rec::Spec spec{"ExtensionManifest",
                              {
                                  field<&R::id>("id"),
                                  field<&R::name>("name"),
                                  field<&R::version>("version"),
                                  field<&R::description>("description"),
                                  field<&R::author>("author"),
                                  field<&R::license>("license"),
                                  field<&R::homepage>("homepage"),
                                  field<&R::binary>("binary"),
                                  field<&R::domains>("domains"),
                                  field<&R::ui>("ui"),
                                  field<&R::dependencies>("dependencies", defaulted),
                                  field<&R::settings>("settings"),
                              }};
  return spec;
}

support::Result<ExtensionManifest> read_manifest(const nlohmann::json& value) {
  // Adds no check of its own to the reader's. Whether the id can serve as a folder name is tested
  // only in ExtensionStreamManager::allocate_streams.
  return rec::read<ExtensionManifest>(value);
}

}  // namespace extension::manifest
