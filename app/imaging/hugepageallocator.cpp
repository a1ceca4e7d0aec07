#include "hugepageallocator.h"

#include <cstdint>
#include <new>
#include <sys/mman.h>

namespace {
constexpr size_t kHugePage = size_t(2) << 20;

// The mapping a large matrix of the given bytes lives in: whole large pages, plus one for the alignment.
size_t mappingBytes(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage + kHugePage; }
}

HugePageAllocator* HugePageAllocator::instance()
{
    static HugePageAllocator allocator;
    return &allocator;
}

cv::UMatData* HugePageAllocator::allocate(int dims, const int* sizes, int type, void* data, size_t* step,
    cv::AccessFlag, cv::UMatUsageFlags) const
{
    // Rows packed as OpenCV packs them, unless the caller brings its own pixels and steps.
    size_t total = size_t(CV_ELEM_SIZE(type));
    for (int i = dims - 1; i >= 0; --i) {
        if (step) {
            if (data && step[i] != cv::Mat::AUTO_STEP)
                total = step[i];
            else
                step[i] = total;
        }
        total *= size_t(sizes[i]);
    }
    cv::UMatData* u = new cv::UMatData(this);
    u->size = total;
    if (data) {
        u->data = u->origdata = static_cast<uchar*>(data);
        u->flags |= cv::UMatData::USER_ALLOCATED;
        return u;
    }
    if (total < kLargeBytes) {
        u->data = u->origdata = static_cast<uchar*>(cv::fastMalloc(total));
        return u;
    }
    void* mapping = mmap(nullptr, mappingBytes(total), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        delete u;
        throw std::bad_alloc();
    }
    const uintptr_t start = (reinterpret_cast<uintptr_t>(mapping) + kHugePage - 1) & ~(kHugePage - 1);
    // Only advice: where the kernel has no large page to give, the small ones serve as before.
    madvise(reinterpret_cast<void*>(start), (total + kHugePage - 1) / kHugePage * kHugePage, MADV_HUGEPAGE);
    u->origdata = static_cast<uchar*>(mapping);
    u->data = reinterpret_cast<uchar*>(start);
    return u;
}

bool HugePageAllocator::allocate(cv::UMatData* data, cv::AccessFlag, cv::UMatUsageFlags) const
{
    return data != nullptr;
}

void HugePageAllocator::deallocate(cv::UMatData* u) const
{
    if (!u)
        return;
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
        if (u->size < kLargeBytes)
            cv::fastFree(u->origdata);
        else
            munmap(u->origdata, mappingBytes(u->size));
    }
    delete u;
}
