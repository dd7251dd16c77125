// Placeholder: replaced by the support library.
namespace support {}
