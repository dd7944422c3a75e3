// iso_builder.h - ISO 9660 images written byte by byte, for the cases no
// image tool writes: loops, hostile names, cut extents, odd records.
//
// Blocks are 2048 bytes. Block 16 is the primary descriptor, 17 the Joliet
// descriptor when there is one, then the terminator; directories and file
// data follow from block 20 on in the order they are added.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varmo::testing {

struct IsoRec {
    std::vector<std::uint8_t> name;
    std::uint8_t flags = 0;  // 0x02 folder, 0x80 multi-extent
    std::uint32_t location = 0;
    std::uint32_t length = 0;
    std::array<std::uint8_t, 7> time{};
    std::vector<std::uint8_t> system_use;
};

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A Joliet name: UTF-16BE of an ASCII text.
inline std::vector<std::uint8_t> ucs2(std::string_view s) {
    std::vector<std::uint8_t> out;
    for (char c : s) {
        out.push_back(0);
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

// A System Use entry.
inline std::vector<std::uint8_t> susp(std::string_view sig, std::vector<std::uint8_t> data) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(sig[0]), static_cast<std::uint8_t>(sig[1]),
                                  static_cast<std::uint8_t>(4 + data.size()), 1};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}
inline std::vector<std::uint8_t> rr_name(std::string_view name) {
    std::vector<std::uint8_t> data{0};
    data.insert(data.end(), name.begin(), name.end());
    return susp("NM", data);
}
inline void put_le32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}
inline void put_be32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * (3 - i)));
}
inline std::vector<std::uint8_t> le32(std::uint32_t x) {
    std::vector<std::uint8_t> v(8);
    put_le32(v, 0, x);
    put_be32(v, 4, x);
    return v;
}

inline std::vector<std::uint8_t> dir_record(const IsoRec& r) {
    std::size_t len = 33 + r.name.size();
    if (r.name.size() % 2 == 0) ++len;
    len += r.system_use.size();
    if (len % 2) ++len;
    std::vector<std::uint8_t> rec(len, 0);
    rec[0] = static_cast<std::uint8_t>(len);
    put_le32(rec, 2, r.location);
    put_be32(rec, 6, r.location);
    put_le32(rec, 10, r.length);
    put_be32(rec, 14, r.length);
    for (int i = 0; i < 7; ++i) rec[18 + i] = r.time[i];
    rec[25] = r.flags;
    rec[28] = 1;
    rec[32] = static_cast<std::uint8_t>(r.name.size());
    std::copy(r.name.begin(), r.name.end(), rec.begin() + 33);
    std::copy(r.system_use.begin(), r.system_use.end(), rec.begin() + 33 + r.name.size() + (r.name.size() % 2 == 0));
    return rec;
}

class IsoBuilder {
public:
    static constexpr std::uint32_t kBlock = 2048;

    IsoBuilder() : image_(20 * kBlock, 0) {}

    std::uint32_t next_block() const { return static_cast<std::uint32_t>(image_.size() / kBlock); }

    // Appends data on fresh blocks and returns its first block.
    std::uint32_t add_data(const std::vector<std::uint8_t>& data) {
        const std::uint32_t at = next_block();
        image_.insert(image_.end(), data.begin(), data.end());
        image_.resize((image_.size() + kBlock - 1) / kBlock * kBlock, 0);
        if (data.empty()) image_.resize(image_.size() + kBlock, 0);
        return at;
    }

    struct Dir {
        std::uint32_t location;
        std::uint32_t size;
    };

    // A directory: "." (pointing at the directory, with `dot_su`) and ".."
    // then the records, none crossing a block.
    Dir add_dir(const std::vector<IsoRec>& recs, std::vector<std::uint8_t> dot_su = {}) {
        std::vector<std::vector<std::uint8_t>> all;
        IsoRec dot{{0}, 0x02, next_block(), 0, {}, std::move(dot_su)};
        IsoRec dotdot{{1}, 0x02, 0, 0, {}, {}};
        all.push_back(dir_record(dot));
        all.push_back(dir_record(dotdot));
        for (const IsoRec& r : recs) all.push_back(dir_record(r));
        std::vector<std::uint8_t> data;
        for (const auto& rec : all) {
            const std::size_t used = data.size() % kBlock;
            if (used + rec.size() > kBlock) data.resize(data.size() + (kBlock - used), 0);
            data.insert(data.end(), rec.begin(), rec.end());
        }
        data.resize((data.size() + kBlock - 1) / kBlock * kBlock, 0);
        // "." gives the directory's size, as writers write it, and the ".."
        // of every folder made before leads here.
        const Dir made{next_block(), static_cast<std::uint32_t>(data.size())};
        put_le32(data, 10, made.size);
        put_be32(data, 14, made.size);
        for (const IsoRec& r : recs)
            if ((r.flags & 0x02) != 0) set_parent(r.location, made);
        add_data(data);
        return made;
    }

    // Points the ".." record of the directory at `block`, when one was made
    // there, at `parent`.
    void set_parent(std::uint32_t block, Dir parent) {
        const std::size_t at = std::size_t{block} * kBlock;
        if (at + 68 > image_.size() || image_[at + 32] != 1 || image_[at] < 34) return;
        const std::size_t dotdot = at + image_[at];
        if (dotdot + 34 > image_.size() || image_[dotdot + 32] != 1 || image_[dotdot + 33] != 1) return;
        const std::vector<std::uint8_t> rec = dir_record(IsoRec{{1}, 0x02, parent.location, parent.size, {}, {}});
        std::copy_n(rec.begin() + 2, 16, image_.begin() + static_cast<std::ptrdiff_t>(dotdot) + 2);
    }

    void set_primary(Dir root, std::string_view label = "TESTVOL") { descriptor(16, 1, root, label, false); }
    void set_joliet(Dir root) { descriptor(17, 2, root, "", true); }

    std::vector<std::uint8_t> image() const {
        std::vector<std::uint8_t> out = image_;
        // Terminator after the descriptors that are present.
        const std::size_t term = (has_joliet_ ? 18 : 17) * kBlock;
        out[term] = 255;
        std::copy_n("CD001", 5, out.begin() + static_cast<std::ptrdiff_t>(term) + 1);
        out[term + 6] = 1;
        return out;
    }

    std::vector<std::uint8_t>& raw() { return image_; }

private:
    void descriptor(std::uint32_t block, std::uint8_t type, Dir root, std::string_view label, bool joliet) {
        const std::size_t at = block * kBlock;
        image_[at] = type;
        std::copy_n("CD001", 5, image_.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        image_[at + 6] = 1;
        for (std::size_t i = 0; i < 32; ++i) image_[at + 40 + i] = joliet && i % 2 == 0 ? 0 : ' ';
        for (std::size_t i = 0; i < label.size() && i < 32; ++i) image_[at + 40 + i] = static_cast<std::uint8_t>(label[i]);
        image_[at + 128] = kBlock & 0xFF;
        image_[at + 129] = kBlock >> 8;
        if (joliet) {
            image_[at + 88] = 0x25;
            image_[at + 89] = 0x2F;
            image_[at + 90] = 0x45;
            has_joliet_ = true;
        }
        set_parent(root.location, root);
        const auto rec = dir_record(IsoRec{{0}, 0x02, root.location, root.size, {}, {}});
        std::copy(rec.begin(), rec.end(), image_.begin() + static_cast<std::ptrdiff_t>(at) + 156);
    }

    std::vector<std::uint8_t> image_;
    bool has_joliet_ = false;
};

}  // namespace varmo::testing
