// Test helper (Windows): stands in for the game's bin\x64_dx12\witcher3.exe in the UI suites. It
// only needs to be there and to carry the version resource (witcher3_standin.rc) that the
// launcher's build probe reads through PowerShell; started, it ends at once.
int main() { return 0; }
