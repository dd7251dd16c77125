// Placeholder: replaced by the runtime library.
#pragma once
namespace runtime { double monotonic(); }
