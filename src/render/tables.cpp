#include "render/tables.h"

#include <array>

namespace quorvel {

namespace {

const LazyRegex kPyDef(R"((?m)^\s*(?:async\s+)?def\s+(\w+)\s*\()");
const LazyRegex kJsFunction(R"((?m)^\s*(?:export\s+)?(?:async\s+)?function\s+(\w+)\s*[\(<])");
const LazyRegex kJsArrow(R"((?m)^\s*(?:export\s+)?(?:const|let|var)\s+(\w+)\s*=\s*(?:async\s+)?(?:\([^()]*\)|\w)\s*=>)");
const LazyRegex kGoFunc(R"((?m)^func\s+(?:\([^()]+\)\s+)?(\w+)\s*[\(\[])");
const LazyRegex kRustFn(R"((?m)^\s*(?:pub\s+)?(?:async\s+)?fn\s+(\w+)\s*[\(<])");
const LazyRegex kCLikeMethod(R"((?m)^\s*(?:(?:public|private|protected|static)\s+)*\w[\w<>\[\],]*\s+(\w+)\s*\()");
const LazyRegex kClassColon(R"((?m)^\s*class\s+(\w+)\s*[:\({\s])");
const LazyRegex kClassExport(R"((?m)^\s*(?:export\s+)?(?:abstract\s+)?class\s+(\w+))");
const LazyRegex kRustStruct(R"((?m)^\s*(?:pub\s+)?struct\s+(\w+))");
const LazyRegex kGoStruct(R"((?m)^\s*type\s+(\w+)\s+struct\s*\{)");
const LazyRegex kTsInterface(R"((?m)^\s*(?:export\s+)?interface\s+(\w+))");
const LazyRegex kGoInterface(R"((?m)^\s*type\s+(\w+)\s+interface\s*\{)");
const LazyRegex kRustTrait(R"((?m)^\s*(?:pub\s+)?trait\s+(\w+))");
const LazyRegex kEnum(R"((?m)^\s*(?:pub\s+)?enum\s+(\w+))");
const LazyRegex kPyEnum(R"((?m)^\s*class\s+(\w+)\s*\(.*Enum\))");
const LazyRegex kImpl(R"((?m)^\s*impl(?:<[^<>]+>)?\s+(\w+))");
const LazyRegex kTypeExport(R"((?m)^\s*(?:export\s+)?type\s+(\w+))");
const LazyRegex kTypeSpace(R"((?m)^\s*type\s+(\w+)\s)");
const LazyRegex kRustMod(R"((?m)^\s*(?:pub\s+)?mod\s+(\w+))");
const LazyRegex kPackage(R"((?m)^\s*package\s+(\w+))");
const LazyRegex kHeading(R"((?m)^#{1,6}\s+(\S[^\n]*)$)");

constexpr std::array<const LazyRegex*, 6> kFunctionList = {&kPyDef, &kJsFunction, &kJsArrow,
                                                           &kGoFunc, &kRustFn,     &kCLikeMethod};
constexpr std::array<const LazyRegex*, 2> kClassList = {&kClassColon, &kClassExport};
constexpr std::array<const LazyRegex*, 2> kStructList = {&kRustStruct, &kGoStruct};
constexpr std::array<const LazyRegex*, 3> kInterfaceList = {&kTsInterface, &kGoInterface, &kRustTrait};
constexpr std::array<const LazyRegex*, 2> kEnumList = {&kEnum, &kPyEnum};
constexpr std::array<const LazyRegex*, 1> kImplList = {&kImpl};
constexpr std::array<const LazyRegex*, 2> kTypeList = {&kTypeExport, &kTypeSpace};
constexpr std::array<const LazyRegex*, 2> kModuleList = {&kRustMod, &kPackage};
constexpr std::array<const LazyRegex*, 1> kSectionList = {&kHeading};

}  // namespace

std::span<const LazyRegex* const> symbol_definition_patterns(FragmentKind kind) {
  switch (kind) {
    case FragmentKind::Function:
    case FragmentKind::FunctionSignature: return kFunctionList;
    case FragmentKind::Class:
    case FragmentKind::ClassSignature: return kClassList;
    case FragmentKind::Struct:
    case FragmentKind::StructSignature: return kStructList;
    case FragmentKind::Interface:
    case FragmentKind::InterfaceSignature: return kInterfaceList;
    case FragmentKind::Enum:
    case FragmentKind::EnumSignature: return kEnumList;
    case FragmentKind::Impl: return kImplList;
    case FragmentKind::Type: return kTypeList;
    case FragmentKind::Module: return kModuleList;
    case FragmentKind::Section: return kSectionList;
    default: return {};
  }
}

bool is_config_file_extension(std::string_view dotted) {
  static constexpr std::array<std::string_view, 9> kExtensions = {".yaml", ".yml",  ".json", ".toml",      ".ini",
                                                                  ".cfg",  ".conf", ".xml",  ".properties"};
  for (std::string_view e : kExtensions)
    if (e == dotted) return true;
  return false;
}

}  // namespace quorvel
