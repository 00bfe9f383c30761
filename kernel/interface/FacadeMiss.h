#pragma once
// The lines a facade writes when the document, cell view or write-field image that a call
// names does not exist. Every facade logs its misses through these, so the texts stay one.
// `operation` is the full name, class and operation: "CTravineEntityOperationInterface::CellGroup".

#include <cstdint>

namespace Travine {

// "<operation> pEntityOperation == nullptr! EntityOperationObjectID:<id>"
void LogEntityOperationMiss(const char* operation, uint32_t entityOperationObjectId);
// "<operation> pCellView == nullptr! EntityOperationObjectID:<id>, CellHandle:<handle>"
void LogCellViewMiss(const char* operation, uint32_t entityOperationObjectId, uint32_t cellHandle);
// "<operation> pWriteFieldImage Is nullptr!"
void LogWriteFieldImageMiss(const char* operation);

// The user's texts that go with the first two misses.
inline constexpr const char* kEntityOperationMissMessage = "未找到图形实体操作!";
inline constexpr const char* kCellViewMissMessage = "未找到图块视图";

}  // namespace Travine
