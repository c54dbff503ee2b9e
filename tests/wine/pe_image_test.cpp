/*
 * Checks the dump readers against short pieces of objdump text held in the source, so neither
 * objdump nor a Windows program is needed to run them. The import test covers order, letter case
 * and the split between system and other DLLs. The resource test turns on indentation, so the
 * spaces inside its raw strings are part of the data and must survive reformatting.
 */
#include "tests/wine/pe_image.h"

#include <gtest/gtest.h>

namespace zelqora::wine {
namespace {

// Trimmed from `objdump -p` of a MinGW-w64 program linked without -static: the C++ runtime and
// the threads library come as DLLs, which a bare Windows machine does not have.
constexpr std::string_view kDynamicBuild = R"(
The Import Tables (interpreted .idata section contents)
 vma:            Hint    Time      Forward  DLL       First
                 Table   Stamp     Chain    Name      Thunk
 000c8000       000c8078 00000000 00000000 000c8a2c 000c8310

	DLL Name: KERNEL32.dll
	vma:  Hint/Ord Member-Name Bound-To
	c8628	  283  DeleteCriticalSection

	DLL Name: msvcrt.dll
	c8790	   56  __getmainargs

	DLL Name: libstdc++-6.dll
	c88a0	 5522  _ZNSt6chrono3_V212system_clock3nowEv

	DLL Name: libwinpthread-1.dll
	c88c0	   22  pthread_mutex_lock

	DLL Name: WS2_32.dll
	c8900	   14  WSAStartup
)";

TEST(PEImage, ImportedDllsAreReadLowerCasedAndForeignOnesPickedOut) {
  // The table's column headings put DLL and Name on different lines, so they do not contain the
  // key and add no entry.
  EXPECT_EQ(ImportedDlls(kDynamicBuild),
            (std::vector<std::string>{"kernel32.dll", "msvcrt.dll", "libstdc++-6.dll",
                                      "libwinpthread-1.dll", "ws2_32.dll"}));
  EXPECT_EQ(ForeignDlls(kDynamicBuild),
            (std::vector<std::string>{"libstdc++-6.dll", "libwinpthread-1.dll"}));
  // KERNEL32.dll is dropped because it is lower-cased before the lookup, which leaves one name.
  EXPECT_EQ(ForeignDlls("\tDLL Name: zlib1.dll\n\tDLL Name: KERNEL32.dll\n"),
            std::vector<std::string>{"zlib1.dll"});
  EXPECT_TRUE(ImportedDlls("no import table here").empty());
}

TEST(PEImage, VersionResourceIsATypeOfTheResourceDirectory) {
  const std::string with_icon_then_version = R"(
The .rsrc Resource Directory section:
000  Type Table: Char: 0, Time: 00000000, Ver: 0/0, Num Names: 0, IDs: 2
010   Entry: ID: 0x000003, Value: 0x80000020
020    Name Table: Char: 0, Time: 00000000, Ver: 0/0, Num Names: 0, IDs: 1
030     Entry: ID: 0x000010, Value: 0x80000050
040      Language Table: Char: 0, Time: 00000000, Ver: 0/0, Num Names: 0, IDs: 1
050       Entry: ID: 0x000409, Value: 0x000070
018   Entry: ID: 0x000010, Value: 0x80000038
 Resources start at offset: 0x80
)";
  // The line at 030 also has ID 0x000010, but five spaces follow its offset, so the pattern passes
  // over it; the three-space line at 018 gives the match.
  EXPECT_TRUE(HasVersionResource(with_icon_then_version));

  // An icon whose name happens to be 16 is not a version resource.
  const std::string icon_only = R"(
The .rsrc Resource Directory section:
000  Type Table: Char: 0, Time: 00000000, Ver: 0/0, Num Names: 0, IDs: 1
010   Entry: ID: 0x000003, Value: 0x80000018
018    Name Table: Char: 0, Time: 00000000, Ver: 0/0, Num Names: 0, IDs: 1
028     Entry: ID: 0x000010, Value: 0x80000030
)";
  EXPECT_FALSE(HasVersionResource(icon_only));
  // The words Resource Directory are followed here by [.rsrc] and not by "section:", so the
  // heading is not found and the answer is false before a line is read.
  EXPECT_FALSE(HasVersionResource("Entry 2 0000000000000000 00000000 Resource Directory [.rsrc]"));
}

}  // namespace
}  // namespace zelqora::wine
