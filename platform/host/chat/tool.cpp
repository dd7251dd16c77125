// The tool type's home for its type information.
#include "chat/tool.hpp"

namespace chat {

BaseTool::~BaseTool() = default;

}  // namespace chat
