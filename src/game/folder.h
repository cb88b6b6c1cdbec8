// The game folder: the one gate through which a folder text from the user, the journal or a
// candidate list becomes a validated, canonical game folder.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace qn {

// The game folder named by text, or an error. The text is trimmed of white space and of every
// leading and trailing double quote (Explorer's "Copy as path" adds them), made absolute against
// the working folder and resolved through links, so the result names the folder as the file system
// stores it: the journal and the comparisons of later runs then see one spelling. The folder must
// hold bin\x64_dx12\witcher3.exe as a regular file (the mod needs the DirectX 12 build).
// Errors: "Selecione a pasta do jogo." (kind invalid) for a text of nothing but spaces and quotes;
// the platform's own error when the path cannot be made absolute or resolved (a missing folder);
// "witcher3.exe DX12 não encontrado na pasta selecionada." (kind notExist) otherwise.
Expected<std::string> gamePath(std::string_view text);

}  // namespace qn
