#pragma once

// Where the large pictures of a short process (a picture unpacked from its file, the map tracing walks)
// keep their pixels: memory the kernel may back with 2 MB pages. A fresh process pays for every 4 KB page it
// first touches (a fault, a zeroed page): a 2048 x 1536 picture costs 768 of them, several milliseconds on a
// busy machine, against two for large pages. Small matrices stay with OpenCV's own allocator.
//
// Use: cv::Mat m; m.allocator = HugePageAllocator::instance(); m.create(rows, cols, type);

#include <opencv2/core.hpp>

class HugePageAllocator : public cv::MatAllocator {
public:
    // Below this many bytes a matrix is allocated as OpenCV allocates it.
    static constexpr size_t kLargeBytes = size_t(1) << 20;

    static HugePageAllocator* instance();

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
        cv::UMatUsageFlags usage) const override;
    bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override;
    void deallocate(cv::UMatData* data) const override;
};
