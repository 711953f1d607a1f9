// The application properties embedded in the executable.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace halvora {
namespace {

// Reads the built executable as raw bytes and checks the property list embedded in it, without
// running it. The lookup walks the ELF section table and hands back a copy of one section's bytes
// with its flags; the test then checks the flags for read-only placement and searches the bytes as
// text. A file that cannot be read or parsed and a section that is absent both give an empty
// result, which stops the test at its first assertion.
struct Section {
  std::string contents;
  uint64_t flags = 0;
};

// The named section of a 64-bit ELF file, or nothing.
std::optional<Section> elfSection(const std::string& path, const std::string& name) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  const std::string image = bytes.str();
  // Compares the size with the room left after the offset, because offset + size could wrap
  // around. In a 100-byte image, offset 90 with size 20 fails, since 20 > 10.
  auto fits = [&image](uint64_t offset, uint64_t size) {
    return offset <= image.size() && size <= image.size() - offset;
  };
  Elf64_Ehdr header;
  // An unopened file leaves the image empty and ends here too.
  if (!fits(0, sizeof(header))) return std::nullopt;
  std::memcpy(&header, image.data(), sizeof(header));
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return std::nullopt;
  auto sectionAt = [&](uint64_t index) -> std::optional<Elf64_Shdr> {
    const uint64_t offset = header.e_shoff + index * sizeof(Elf64_Shdr);
    if (!fits(offset, sizeof(Elf64_Shdr))) return std::nullopt;
    Elf64_Shdr section;
    std::memcpy(&section, image.data() + offset, sizeof(section));
    return section;
  };
  std::optional<Elf64_Shdr> names = sectionAt(header.e_shstrndx);
  if (!names || !fits(names->sh_offset, names->sh_size)) return std::nullopt;
  for (uint64_t i = 0; i < header.e_shnum; ++i) {
    std::optional<Elf64_Shdr> section = sectionAt(i);
    // The name is compared up to its NUL; starting inside the image, it stops at the string's own
    // terminator at the latest.
    if (!section || section->sh_name >= names->sh_size) continue;
    const char* sectionName = image.data() + names->sh_offset + section->sh_name;
    if (name != sectionName || !fits(section->sh_offset, section->sh_size)) continue;
    return Section{image.substr(section->sh_offset, section->sh_size), section->sh_flags};
  }
  return std::nullopt;
}

TEST(InfoPlist, PropertiesLiveInAReadOnlySection) {
  std::optional<Section> section = elfSection(HALVORA_SPEECH_PATH, ".info_plist");
  ASSERT_TRUE(section.has_value());
  EXPECT_TRUE(section->flags & SHF_ALLOC);
  EXPECT_FALSE(section->flags & SHF_WRITE);

  const std::string& plist = section->contents;
  // With position 0, rfind matches only at the very start, so not even a newline may precede the
  // declaration.
  EXPECT_EQ(plist.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << plist;
  EXPECT_NE(plist.find("<plist version=\"1.0\">"), std::string::npos);
  // The contents keep the section's full size, so a string terminator or zero padding would show
  // up here.
  EXPECT_EQ(plist.find('\0'), std::string::npos);
  const std::vector<std::pair<std::string, std::string>> properties = {
      {"CFBundleName", "Halvora Speech"},
      {"CFBundleVersion", "1"},
      {"NSMicrophoneUsageDescription", "将麦克风语音转换为 Halvora 输入文字。"},
      {"NSSpeechRecognitionUsageDescription",
       "将语音转换为输入文字；系统不支持端侧识别时可能使用 Apple 语音服务。"},
  };
  for (const auto& [key, value] : properties) {
    SCOPED_TRACE(key);
    const std::string keyElement = "<key>" + key + "</key>";
    const size_t at = plist.find(keyElement);
    ASSERT_NE(at, std::string::npos);
    // Only whitespace may separate a key from its value, so the same string under another key does
    // not count.
    const size_t valueAt = plist.find_first_not_of(" \t\n", at + keyElement.size());
    const std::string valueElement = "<string>" + value + "</string>";
    EXPECT_EQ(plist.compare(valueAt, valueElement.size(), valueElement), 0) << plist.substr(at);
  }
  // Only the key's presence is checked, not its value.
  EXPECT_NE(plist.find("<key>CFBundleIdentifier</key>"), std::string::npos);
}

}  // namespace
}  // namespace halvora
