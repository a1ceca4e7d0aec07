/*
 * Picks each matrix's memory by size: caller-owned pixels are wrapped, blocks under kLargeBytes go
 * to fastMalloc, and larger ones go to a LargeBlock mapping. deallocate repeats the size test on
 * u->size, so that size must stay as allocate set it.
 */
#include "hugepageallocator.h"

#include "edgetracing.h"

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
    // Steps are built from the last dimension back. For 1536 x 2048 CV_8UC1, step[1] is 1 and
    // step[0] is 2048, giving 3145728 bytes in total.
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
    void* mapping = nullptr;
    // The aligned data pointer is used for the pixels, while origdata keeps the mapping that unmap
    // needs.
    u->data = EdgeTracing::LargeBlock::map(total, &mapping); // throws std::bad_alloc
    u->origdata = static_cast<uchar*>(mapping);
    return u;
}

bool HugePageAllocator::allocate(cv::UMatData* data, cv::AccessFlag, cv::UMatUsageFlags) const
{
    // This allocator keeps no device copies, so there is nothing to allocate here.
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
            EdgeTracing::LargeBlock::unmap(u->origdata, u->size);
    }
    delete u;
}
