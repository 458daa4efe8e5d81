// Output duplication over X11 with xcb, on a connection of its own per factory:
// - the one adapter is the display of $DISPLAY; its outputs are the RandR outputs with a CRTC
//   (the primary one, or the first when none is marked), or the whole root window without RandR;
// - DAMAGE gives the dirty rectangles: the damage is moved into a region and read before any
//   pixel is, so that a change made meanwhile is reported again by the next frame;
// - the pixels land in MIT-SHM: each staging texture is a memfd segment shared with the server
//   as a 32-bit pixmap, into which RENDER copies the output's regions (opaque, as the source has
//   no alpha) in the server itself, so the client copies no pixel; mapping waits for the copies;
// - XFixes gives the pointer image, premultiplied ARGB turned into straight alpha, and the
//   pointer position is reported as the top-left of that image (pointer minus hotspot).
// The first frame of a new duplication returns at once with the whole output. A lost connection,
// an X error or a change of the screen's size make every later call DXGI_ERROR_ACCESS_LOST;
// xcb reports such errors as results and never ends the process.
#include "platform/output_duplication.h"

#include "platform/xcb_support.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace krv {
namespace {

using Clock = std::chrono::steady_clock;

// How often the pointer position is asked for while waiting for a frame.
constexpr std::chrono::milliseconds kPointerPoll{16};
// Bytes per pixel of the only layout the staging texture has.
constexpr std::uint32_t kBytesPerPixel = 4;

// Not owned: the setter stores the pointer as given and nothing here deletes it, so a replacement
// must outlive its use.
std::atomic<DisplaySystem*> testInstance{nullptr};

using xcb::Reply;

// Whether a checked request went through.
bool requestSucceeded(xcb_connection_t* connection, xcb_void_cookie_t cookie)
{
    // Waits until the server has dealt with the request. A null error alone is no proof of
    // success, since a broken connection yields null as well; hence the second test.
    Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
    return error == nullptr && xcb_connection_has_error(connection) == 0;
}

struct OutputEntry {
    QRect rect; // in root coordinates
    OutputRotation rotation = OutputRotation::identity;
    bool primary = false;
};

// The connection and what was learnt about the display when it was made.
class X11Display {
public:
    // Factory, adapters, outputs, devices, textures and duplications share the display, so the
    // connection closes when the last of them goes. Their destructors may therefore still send
    // requests.
    ~X11Display()
    {
        if (connection != nullptr)
            xcb_disconnect(connection);
    }

    // An xcb connection does not recover from an error: once this is true, it stays true.
    bool lost() const { return xcb_connection_has_error(connection) != 0; }

    // Reads the events that arrived: damage and pointer image changes are noted for the
    // duplication; an X error of one of our own requests or a new size of the screen invalidate it.
    void readEvents()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            // The top bit marks events that another client sent with SendEvent; without it they
            // compare like the server's own. Extension events are numbered from the first_event
            // that the server assigned when the extension was queried.
            std::uint8_t const type = event->response_type & 0x7F;
            if (type == 0) {
                // Type 0 is the error of a request sent without a check, such as
                // xcb_damage_subtract. Errors of checked requests are kept for their cookies and
                // do not arrive here.
                invalidated = true;
            } else if (damage && type == damageEvent + XCB_DAMAGE_NOTIFY) {
                // Kept as a flag on the display because X11StagingTexture::map() reads events too:
                // damage noticed there is served by the next acquireNextFrame().
                damaged = true;
            } else if (xfixes && type == xfixesEvent + XCB_XFIXES_CURSOR_NOTIFY) {
                cursorChanged = true;
            } else if (randr && type == randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
                invalidated = true;
            } else if (type == XCB_CONFIGURE_NOTIFY) {
                auto const* configure = reinterpret_cast<xcb_configure_notify_event_t const*>(event);
                // The size is compared with the one read by openDisplay(), so a configure event
                // that leaves the size alone does no harm to the duplication.
                if (configure->window == root && QSize(configure->width, configure->height) != rootSize)
                    invalidated = true;
            }
            std::free(event);
        }
    }

    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_NONE;
    QSize rootSize;
    std::uint32_t format = kFormatUnknown;
    bool shm = false; // segments passed as file descriptors, and pixmaps over them
    // The event numbers mean something only while the flag next to them is true; readEvents()
    // tests the flag first, as an unset number of 0 would match other events.
    std::uint8_t damageEvent = 0;
    bool damage = false;
    std::uint8_t xfixesEvent = 0;
    bool xfixes = false;
    std::uint8_t randrEvent = 0;
    bool randr = false;
    // RENDER: the root window with its children as a source, and the format of opaque 32-bit pixmaps.
    bool render = false;
    xcb_render_picture_t rootPicture = XCB_NONE;
    xcb_render_pictformat_t argbFormat = XCB_NONE;
    // Filled once by openDisplay() and not changed afterwards, so an output index or a monitor
    // handle stays valid for the life of the connection.
    std::vector<OutputEntry> outputs;
    // What readEvents() found.
    bool damaged = false;
    bool cursorChanged = false;
    // Never reset: a display that became invalid stays so, and the way back is a new factory,
    // which opens a new connection and reads the outputs again.
    bool invalidated = false;
};

// The texture format of the root window's visual: BGRA only for 32-bit pixels with the usual masks.
std::uint32_t rootFormat(xcb_connection_t* connection, xcb_screen_t const* screen)
{
    int bitsPerPixel = 0;
    // The size of a pixel comes from the pixmap formats, not from the depth: a root of depth 24
    // commonly stores its pixels in 32 bits.
    for (auto formats = xcb_setup_pixmap_formats_iterator(xcb_get_setup(connection)); formats.rem != 0;
         xcb_format_next(&formats)) {
        if (formats.data->depth == screen->root_depth)
            bitsPerPixel = formats.data->bits_per_pixel;
    }
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem != 0; xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem != 0; xcb_visualtype_next(&visuals)) {
            xcb_visualtype_t const* visual = visuals.data;
            // Visual ids are unique on a server, so the first match decides and the function
            // returns from inside the loop, with kFormatUnknown when the layout is not one of the
            // two below.
            if (visual->visual_id != screen->root_visual)
                continue;
            if (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR)
                return kFormatUnknown;
            if (bitsPerPixel == 32 && visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 &&
                visual->blue_mask == 0xFF)
                return kFormatB8G8R8A8;
            // Five, six and five bits: 0xF800 for red, 0x7E0 for green and 0x1F for blue.
            if (bitsPerPixel == 16 && visual->red_mask == 0xF800 && visual->green_mask == 0x7E0 &&
                visual->blue_mask == 0x1F)
                return kFormatB5G6R5;
            return kFormatUnknown;
        }
    }
    return kFormatUnknown;
}

OutputRotation rotationOf(std::uint16_t rotation)
{
    // The low four bits are the rotation, the bits above them reflections, which are dropped:
    // 0x12, a quarter turn with a reflection in X, gives rotate90.
    switch (rotation & 0x0F) {
    case XCB_RANDR_ROTATION_ROTATE_90:
        return OutputRotation::rotate90;
    case XCB_RANDR_ROTATION_ROTATE_180:
        return OutputRotation::rotate180;
    case XCB_RANDR_ROTATION_ROTATE_270:
        return OutputRotation::rotate270;
    default:
        return OutputRotation::identity;
    }
}

// The RandR outputs that show a CRTC; the whole root window without RandR or without any.
std::vector<OutputEntry> findOutputs(X11Display const& display)
{
    std::vector<OutputEntry> outputs;
    xcb_connection_t* c = display.connection;
    if (display.randr) {
        // The "current" form returns what the server already knows; the older request may probe
        // the hardware for new monitors, which can take long.
        Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, display.root), nullptr));
        Reply<xcb_randr_get_output_primary_reply_t> primary(
            xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, display.root), nullptr));
        if (resources != nullptr) {
            xcb_randr_output_t const* ids = xcb_randr_get_screen_resources_current_outputs(resources.get());
            int const count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
            for (int i = 0; i < count; ++i) {
                Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
                    c, xcb_randr_get_output_info(c, ids[i], resources->config_timestamp), nullptr));
                if (output == nullptr || output->crtc == XCB_NONE)
                    continue;
                Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
                    c, xcb_randr_get_crtc_info(c, output->crtc, resources->config_timestamp), nullptr));
                // Either an output or its CRTC can vanish between the requests; such an entry is
                // skipped and the rest is still listed.
                if (crtc == nullptr || crtc->width == 0 || crtc->height == 0)
                    continue;
                OutputEntry entry;
                entry.rect = QRect(crtc->x, crtc->y, crtc->width, crtc->height);
                entry.rotation = rotationOf(crtc->rotation);
                // Without a reply to the primary query no entry is marked here, and the step after
                // the loop marks the first one.
                entry.primary = primary != nullptr && primary->output == ids[i];
                outputs.push_back(entry);
            }
        }
    }
    // From here on the list has at least one entry, which the call of front() below relies on.
    if (outputs.empty())
        outputs.push_back(OutputEntry{QRect(QPoint(0, 0), display.rootSize), OutputRotation::identity, true});
    if (std::none_of(outputs.begin(), outputs.end(), [](OutputEntry const& o) { return o.primary; }))
        outputs.front().primary = true;
    return outputs;
}

// Finds the picture formats of the root visual and of 32-bit ARGB pixmaps, and makes the picture
// that copies read the root window through, children included.
bool prepareRender(X11Display& display, xcb_visualid_t rootVisual)
{
    xcb_connection_t* c = display.connection;
    Reply<xcb_render_query_version_reply_t> version(
        xcb_render_query_version_reply(c, xcb_render_query_version(c, 0, 11), nullptr));
    Reply<xcb_render_query_pict_formats_reply_t> formats(
        xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
    if (version == nullptr || formats == nullptr)
        return false;
    for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem != 0;
         xcb_render_pictforminfo_next(&it)) {
        // Shifts of 24, 16, 8 and 0 with eight-bit masks describe a pixel 0xAARRGGBB, the layout
        // that the staging pixmaps are read in.
        xcb_render_directformat_t const& d = it.data->direct;
        if (it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && it.data->depth == 32 && d.alpha_shift == 24 &&
            d.alpha_mask == 0xFF && d.red_shift == 16 && d.red_mask == 0xFF && d.green_shift == 8 &&
            d.green_mask == 0xFF && d.blue_shift == 0 && d.blue_mask == 0xFF)
            display.argbFormat = it.data->id;
    }
    // RENDER needs the format that belongs to the root window's visual to read it as a source.
    // When the server lists none, the extension counts as unusable and duplicateOutput() answers
    // kDxgiUnsupported.
    xcb_render_pictformat_t rootFormat = XCB_NONE;
    for (auto screens = xcb_render_query_pict_formats_screens_iterator(formats.get()); screens.rem != 0;
         xcb_render_pictscreen_next(&screens)) {
        for (auto depths = xcb_render_pictscreen_depths_iterator(screens.data); depths.rem != 0;
             xcb_render_pictdepth_next(&depths)) {
            for (auto visuals = xcb_render_pictdepth_visuals_iterator(depths.data); visuals.rem != 0;
                 xcb_render_pictvisual_next(&visuals)) {
                if (visuals.data->visual == rootVisual)
                    rootFormat = visuals.data->format;
            }
        }
    }
    if (display.argbFormat == XCB_NONE || rootFormat == XCB_NONE)
        return false;
    display.rootPicture = xcb_generate_id(c);
    // The default mode clips child windows out of the source, which would leave the application
    // windows out of the captured picture.
    std::uint32_t const includeInferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    return requestSucceeded(c, xcb_render_create_picture_checked(c, display.rootPicture, display.root, rootFormat,
                                                                 XCB_RENDER_CP_SUBWINDOW_MODE, &includeInferiors));
}

// Makes a connection to $DISPLAY and reads its setup; null when no server answers.
std::shared_ptr<X11Display> openDisplay()
{
    auto display = std::make_shared<X11Display>();
    int screenNumber = 0;
    display->connection = xcb::connect(nullptr, &screenNumber);
    // A refused connection shows as an error state. On this and the later early returns the
    // display's destructor disconnects what was opened.
    if (display->lost())
        return nullptr;
    xcb_connection_t* c = display->connection;
    xcb_screen_t const* screen = xcb::screenNumbered(c, screenNumber);
    if (screen == nullptr)
        return nullptr;
    display->root = screen->root;
    display->rootSize = QSize(screen->width_in_pixels, screen->height_in_pixels);
    display->format = rootFormat(c, screen);

    // Sends the five extension queries together, so that the lookups below share a round trip
    // instead of waiting for one each.
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_damage_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    xcb_prefetch_extension_data(c, &xcb_render_id);
    if (xcb_query_extension_reply_t const* shm = xcb_get_extension_data(c, &xcb_shm_id); shm && shm->present) {
        Reply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        // Segments are passed as file descriptors, which version 1.2 brought; the staging
        // textures are pixmaps over them.
        display->shm = version != nullptr && version->shared_pixmaps != 0 &&
                       (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
    }
    if (xcb_query_extension_reply_t const* damage = xcb_get_extension_data(c, &xcb_damage_id);
        damage && damage->present) {
        Reply<xcb_damage_query_version_reply_t> version(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        display->damage = version != nullptr;
        display->damageEvent = damage->first_event;
    }
    if (xcb_query_extension_reply_t const* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
        xfixes && xfixes->present) {
        // XFixes serves a client only up to the version it has announced, so this query must come
        // before any other XFixes request. Version 2 is the least that will do, as it brought the
        // regions into which the damage is moved.
        Reply<xcb_xfixes_query_version_reply_t> version(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        display->xfixes = version != nullptr && version->major_version >= 2;
        display->xfixesEvent = xfixes->first_event;
    }
    if (xcb_query_extension_reply_t const* randr = xcb_get_extension_data(c, &xcb_randr_id); randr && randr->present) {
        Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
        // Version 1.3 brought the requests for the current resources and the primary output that
        // findOutputs() sends.
        display->randr = version != nullptr && (version->major_version > 1 || version->minor_version >= 3);
        display->randrEvent = randr->first_event;
    }
    if (xcb_query_extension_reply_t const* render = xcb_get_extension_data(c, &xcb_render_id);
        render && render->present)
        display->render = prepareRender(*display, screen->root_visual);
    // Tested before findOutputs(), which would take missing replies for a display without RandR
    // outputs and fall back to the whole root window.
    if (display->lost())
        return nullptr;
    display->outputs = findOutputs(*display);
    return display;
}

// A shared-memory segment known to the server.
class ShmSegment {
public:
    // Only notes the size. attach() makes the memory and must succeed before id() and memory() are
    // of use.
    ShmSegment(std::shared_ptr<X11Display> display, std::size_t size) : display_(std::move(display)), size_(size) {}
    ~ShmSegment()
    {
        // id_ is set only once the server has accepted the segment, so a failed attach sends no
        // detach. The local mapping is removed in either case, even when the connection is lost.
        if (id_ != 0 && !display_->lost()) {
            xcb_shm_detach(display_->connection, id_);
            xcb_flush(display_->connection);
        }
        if (memory_ != nullptr)
            ::munmap(memory_, size_);
    }
    ShmSegment(ShmSegment const&) = delete;
    ShmSegment& operator=(ShmSegment const&) = delete;

    Status attach()
    {
        int const fd = ::memfd_create("korvane-capture", MFD_CLOEXEC);
        if (fd < 0)
            return status::kOutOfMemory;
        // A new memfd has length 0, and touching a mapped page past the end of the file raises
        // SIGBUS; the file must have its full length before it is used.
        if (::ftruncate(fd, off_t(size_)) != 0) {
            ::close(fd);
            return status::kOutOfMemory;
        }
        void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) {
            ::close(fd);
            return status::kOutOfMemory;
        }
        // Stored before the server is asked, so that the destructor unmaps the memory when the
        // attach below fails. The mapping does not need the descriptor any more.
        memory_ = static_cast<std::uint8_t*>(memory);
        xcb_connection_t* c = display_->connection;
        // The last argument of the attach request, read_only 0, lets the server write: the copies
        // go from the server into this segment.
        xcb_shm_seg_t const id = xcb_generate_id(c);
        // xcb closes the descriptor once it is sent.
        if (!requestSucceeded(c, xcb_shm_attach_fd_checked(c, id, fd, 0)))
            return status::kDxgiAccessLost;
        id_ = id;
        return status::kOk;
    }

    xcb_shm_seg_t id() const { return id_; }
    std::uint8_t* memory() const { return memory_; }
    std::size_t size() const { return size_; }

private:
    std::shared_ptr<X11Display> display_;
    std::size_t size_ = 0;
    std::uint8_t* memory_ = nullptr;
    xcb_shm_seg_t id_ = 0;
};

// The duplicated output's live picture.
class X11DesktopTexture final : public Texture {
public:
    // Holds no pixels, only the place and format of the output. Copies from it read the root
    // window through the display's rootPicture at the time the server runs them.
    X11DesktopTexture(QRect rect, std::uint32_t format) : rect_(rect), format_(format) {}

    TextureDescription description() const override
    {
        TextureDescription d;
        d.width = std::uint32_t(rect_.width());
        d.height = std::uint32_t(rect_.height());
        d.format = format_;
        return d;
    }
    QRect rect() const { return rect_; }

private:
    QRect rect_;
    std::uint32_t format_;
};

// A CPU-readable copy: one segment with rows of width x 4 bytes, shared with the server as a
// 32-bit pixmap. Copies into it are composited by the server at once and waited for when it is
// mapped; the segment stays mapped, at one address, for the texture's life.
class X11StagingTexture final : public Texture {
public:
    // pixels_ takes the member display_, as the parameter has been moved from; display_ must
    // therefore stay declared before pixels_. The product is computed in size_t: 1920 x 1080 needs
    // 8294400 bytes.
    X11StagingTexture(std::shared_ptr<X11Display> display, TextureDescription description)
        : display_(std::move(display)), description_(description),
          pixels_(display_, std::size_t(description.width) * description.height * kBytesPerPixel)
    {}

    // Also on a thread that is not the capture's, when the last image over it goes: xcb may be
    // called from any thread.
    ~X11StagingTexture() override
    {
        xcb_connection_t* c = display_->connection;
        // A texture may go without having been mapped. Discarding the cookies tells xcb to drop
        // errors that nobody will ask for instead of keeping them.
        for (xcb_void_cookie_t const cookie : pending_)
            xcb_discard_reply(c, cookie.sequence);
        if (!display_->lost()) {
            // Released in the reverse order of creation: the picture lies over the pixmap and the
            // pixmap over the segment, which pixels_ detaches after this body has run.
            if (picture_ != XCB_NONE)
                xcb_render_free_picture(c, picture_);
            if (pixmap_ != XCB_NONE)
                xcb_free_pixmap(c, pixmap_);
            xcb_flush(c);
        }
    }
    X11StagingTexture(X11StagingTexture const&) = delete;
    X11StagingTexture& operator=(X11StagingTexture const&) = delete;

    Status attach()
    {
        Status const result = pixels_.attach();
        if (status::failed(result))
            return result;
        xcb_connection_t* c = display_->connection;
        // Pixmap and picture ids go into their members only after the server has accepted them, so
        // that a texture whose attach() failed halfway frees just what exists.
        xcb_pixmap_t const pixmap = xcb_generate_id(c);
        if (!requestSucceeded(
                c, xcb_shm_create_pixmap_checked(c, pixmap, display_->root, std::uint16_t(description_.width),
                                                 std::uint16_t(description_.height), 32, pixels_.id(), 0)))
            return status::kDxgiAccessLost;
        pixmap_ = pixmap;
        xcb_render_picture_t const picture = xcb_generate_id(c);
        if (!requestSucceeded(c,
                              xcb_render_create_picture_checked(c, picture, pixmap_, display_->argbFormat, 0, nullptr)))
            return status::kDxgiAccessLost;
        picture_ = picture;
        return status::kOk;
    }

    TextureDescription description() const override { return description_; }

    // A region of the root window (in its coordinates) to (x, y). The source has no alpha, so
    // the copy makes every pixel opaque.
    void copy(QRect const& from, std::uint32_t x, std::uint32_t y)
    {
        // Copies return nothing to the caller, so the failure is kept and comes out of the next
        // map().
        if (display_->lost()) {
            failure_ = status::kDxgiAccessLost;
            return;
        }
        // Only queued here: the cookie is checked in map(), so a frame with many dirty rectangles
        // does not wait for the server once per rectangle.
        pending_.push_back(xcb_render_composite_checked(
            display_->connection, XCB_RENDER_PICT_OP_SRC, display_->rootPicture, XCB_NONE, picture_,
            std::int16_t(from.x()), std::int16_t(from.y()), 0, 0, std::int16_t(x), std::int16_t(y),
            std::uint16_t(from.width()), std::uint16_t(from.height())));
    }

    // Waits for every requested copy. A copy that failed, or a screen that changed its size
    // meanwhile (the copies then read past it), lose the duplication.
    Status map(MappedTexture& mapped)
    {
        // The server works through the requests of a connection in order, so after the last check
        // all copies are in the shared memory, or their errors are known.
        for (xcb_void_cookie_t const cookie : pending_) {
            Reply<xcb_generic_error_t> error(xcb_request_check(display_->connection, cookie));
            if (error != nullptr)
                failure_ = status::kDxgiAccessLost;
        }
        pending_.clear();
        // Read after the copies have finished: a resize that the server carried out before or
        // between them has then been reported and is noticed here, before the pixels are handed
        // out.
        display_->readEvents();
        if (display_->lost() || display_->invalidated)
            failure_ = status::kDxgiAccessLost;
        Status const result = failure_;
        // A failure is reported once. After a failed copy alone the next map() starts afresh,
        // while a lost or invalidated display sets the failure again each time.
        failure_ = status::kOk;
        if (status::failed(result))
            return result;
        mapped.data = pixels_.memory();
        // Rows of 32-bit pixels need no padding, so the pitch is exact: 1920 pixels take 7680
        // bytes.
        mapped.rowPitch = description_.width * kBytesPerPixel;
        mapped.opaque = true;
        return status::kOk;
    }

private:
    std::shared_ptr<X11Display> display_;
    TextureDescription description_;
    ShmSegment pixels_;
    xcb_pixmap_t pixmap_ = XCB_NONE;
    xcb_render_picture_t picture_ = XCB_NONE;
    std::vector<xcb_void_cookie_t> pending_;
    Status failure_ = status::kOk;
};

class X11DesktopResource final : public DesktopResource {
public:
    explicit X11DesktopResource(std::shared_ptr<X11DesktopTexture> texture) : texture_(std::move(texture)) {}
    Status queryTexture(std::shared_ptr<Texture>& texture) override
    {
        // Each frame hands out the same texture object, because it stands for the live screen and
        // not for a snapshot of it.
        texture = texture_;
        return status::kOk;
    }

private:
    std::shared_ptr<X11DesktopTexture> texture_;
};

class X11GraphicsDevice final : public GraphicsDevice {
public:
    explicit X11GraphicsDevice(std::shared_ptr<X11Display> display) : display_(std::move(display)) {}

    Status createTexture(TextureDescription const& description, std::shared_ptr<Texture>& texture) override
    {
        // The staging format is BGRA whatever format the root window has: RENDER converts the
        // pixels while it copies, for instance from a 16-bit root.
        if (!description.staging || description.width == 0 || description.height == 0 ||
            description.format != kFormatB8G8R8A8)
            return status::kInvalidArgument;
        if (display_->lost())
            return status::kDxgiDeviceRemoved;
        auto staging = std::make_shared<X11StagingTexture>(display_, description);
        // The texture is handed out only after this succeeded; on failure the caller's pointer is
        // left as it was and the half-made texture cleans up after itself.
        Status const result = staging->attach();
        if (status::failed(result))
            return result;
        texture = staging;
        return status::kOk;
    }

    void copySubresourceRegion(Texture& destination, std::uint32_t x, std::uint32_t y, Texture& source,
                               TextureBox const& box) override
    {
        auto* staging = dynamic_cast<X11StagingTexture*>(&destination);
        auto* desktop = dynamic_cast<X11DesktopTexture*>(&source);
        // Empty and reversed boxes must go before the subtractions below, which are unsigned and
        // would wrap around.
        if (staging == nullptr || desktop == nullptr || box.right <= box.left || box.bottom <= box.top)
            return;
        TextureDescription const to = staging->description();
        TextureDescription const from = desktop->description();
        if (box.right > from.width || box.bottom > from.height || x + (box.right - box.left) > to.width ||
            y + (box.bottom - box.top) > to.height)
            return; // as the device does: an invalid copy is dropped
        // The box is relative to the output while copy() takes root coordinates: for an output at
        // (1920, 0), a box starting at (10, 20) reads the root from (1930, 20).
        QRect const output = desktop->rect();
        staging->copy(QRect(output.x() + int(box.left), output.y() + int(box.top), int(box.right - box.left),
                            int(box.bottom - box.top)),
                      x, y);
    }

    void copyResource(Texture& destination, Texture& source) override
    {
        auto* staging = dynamic_cast<X11StagingTexture*>(&destination);
        auto* desktop = dynamic_cast<X11DesktopTexture*>(&source);
        if (staging == nullptr || desktop == nullptr)
            return;
        TextureDescription const to = staging->description();
        TextureDescription const from = desktop->description();
        // A full copy needs equal sizes; a mismatch is dropped without an error, like an invalid
        // region above.
        if (to.width != from.width || to.height != from.height)
            return;
        staging->copy(desktop->rect(), 0, 0);
    }

    Status map(Texture& texture, MappedTexture& mapped) override
    {
        auto* staging = dynamic_cast<X11StagingTexture*>(&texture);
        if (staging == nullptr)
            return status::kInvalidArgument;
        return staging->map(mapped);
    }

    // Has no effect, so the pointer from map() still works afterwards, but a later copy changes
    // the bytes behind it.
    void unmap(Texture&) override {}

private:
    std::shared_ptr<X11Display> display_;
};

class X11OutputDuplication final : public OutputDuplication {
public:
    X11OutputDuplication(std::shared_ptr<X11Display> display, QRect rect)
        : display_(std::move(display)), rect_(rect),
          desktop_(std::make_shared<X11DesktopTexture>(rect, display_->format))
    {}

    ~X11OutputDuplication() override
    {
        // The connection can outlive the duplication, as the factory and the textures hold it too,
        // so the server's objects are destroyed here and not left to the disconnect.
        if (!display_->lost()) {
            xcb_connection_t* c = display_->connection;
            if (damage_ != XCB_NONE)
                xcb_damage_destroy(c, damage_);
            if (region_ != XCB_NONE)
                xcb_xfixes_destroy_region(c, region_);
            xcb_flush(c);
        }
    }

    // Must succeed before the first acquireNextFrame(). Each step runs only if the ones before it
    // went through, and the objects made so far are released by the destructor.
    Status start()
    {
        xcb_connection_t* c = display_->connection;
        region_ = xcb_generate_id(c);
        // The region starts empty and is used again by each readDamage(), which replaces its
        // contents.
        bool ok = requestSucceeded(c, xcb_xfixes_create_region_checked(c, region_, 0, nullptr));
        damage_ = xcb_generate_id(c);
        // At this level the server sends one event when the damage turns from empty to non-empty,
        // then stays silent until it has been emptied. Each event must thus lead to the
        // subtraction in readDamage(), or no further change is reported.
        ok = ok && requestSucceeded(
                       c, xcb_damage_create_checked(c, damage_, display_->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
        ok = ok && requestSucceeded(c, xcb_xfixes_select_cursor_input_checked(
                                           c, display_->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR));
        // Brings the configure events of the root window, from which readEvents() learns of a new
        // screen size even where RandR is absent.
        std::uint32_t const events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        ok = ok &&
             requestSucceeded(c, xcb_change_window_attributes_checked(c, display_->root, XCB_CW_EVENT_MASK, &events));
        if (ok && display_->randr)
            ok = requestSucceeded(
                c, xcb_randr_select_input_checked(c, display_->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE));
        if (!ok)
            return display_->lost() ? status::kDxgiAccessLost : status::kFail;
        return status::kOk;
    }

    Status acquireNextFrame(std::uint32_t timeoutMs, FrameInfo& info,
                            std::unique_ptr<DesktopResource>& resource) override
    {
        // One frame at a time: dirty_ describes the held frame, and acquiring another would
        // overwrite it while the caller may still ask for the rectangles.
        if (held_)
            return status::kDxgiInvalidCall;
        Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            display_->readEvents();
            if (display_->invalidated || display_->lost())
                return status::kDxgiAccessLost;
            bool shapeUpdated = false;
            // The shape is read before the position, because readPointer() subtracts the hotspot
            // of the current shape.
            if (first_ || display_->cursorChanged) {
                display_->cursorChanged = false;
                if (!readCursor())
                    return status::kDxgiAccessLost;
                shapeUpdated = true;
            }
            bool mouseUpdated = false;
            // A new shape forces a new position even within the poll interval, since another
            // hotspot moves the image's top-left while the pointer stands still.
            if (first_ || shapeUpdated || Clock::now() - lastPointerPoll_ >= kPointerPoll) {
                bool visible = false;
                QPoint position;
                if (!readPointer(visible, position))
                    return status::kDxgiAccessLost;
                mouseUpdated = first_ || visible != pointerVisible_ || position != pointerPosition_;
                pointerVisible_ = visible;
                pointerPosition_ = position;
            }
            bool presented = false;
            if (first_ || display_->damaged) {
                // Damage that comes in after this point waits in the event queue and sets the flag
                // again at the next readEvents().
                display_->damaged = false;
                if (!readDamage(presented))
                    return status::kDxgiAccessLost;
            }
            // Damage that lies wholly outside this output leaves presented false; with no news of
            // the pointer either, the loop keeps waiting. A pointer change alone is enough for a
            // frame.
            if (first_ || presented || shapeUpdated || mouseUpdated) {
                fillFrame(info, presented || first_, mouseUpdated, shapeUpdated);
                // Cleared only after the three reads and fillFrame(), which all have to see that
                // this is the first frame.
                first_ = false;
                held_ = true;
                resource = std::make_unique<X11DesktopResource>(desktop_);
                return status::kOk;
            }
            auto const remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // The state is looked at before the time, so a timeout of 0 still makes one full pass
            // and can return a frame. The remaining time is cut to whole milliseconds: less than
            // one left counts as expired.
            if (remaining <= 0)
                return status::kDxgiWaitTimeout;
            // Requests still in xcb's output buffer would not reach the server while this thread
            // sleeps.
            xcb_flush(display_->connection);
            // The sleep is at most one poll interval. That keeps the pointer position fresh and
            // also bounds the delay for events that xcb queued while it read replies, for which
            // the descriptor no longer becomes readable.
            pollfd wait{xcb_get_file_descriptor(display_->connection), POLLIN, 0};
            ::poll(&wait, 1, int(std::min<long long>(remaining, kPointerPoll.count())));
        }
    }

    Status releaseFrame() override
    {
        if (!held_)
            return status::kDxgiInvalidCall;
        held_ = false;
        // Only the rectangles belong to the frame; the pointer shape and position are kept, to be
        // compared with or handed out later.
        dirty_.clear();
        return status::kOk;
    }

    Status framePointerShape(void* buffer, std::uint32_t size, std::uint32_t& required, PointerShapeInfo& info) override
    {
        if (!held_)
            return status::kDxgiInvalidCall;
        // Set before the size is tested, so that a caller can ask with size 0, get kDxgiMoreData
        // and the needed size, and call again with a large enough buffer.
        required = std::uint32_t(shapeBytes_.size());
        if (size < required || (required != 0 && buffer == nullptr))
            return status::kDxgiMoreData;
        if (required != 0)
            std::memcpy(buffer, shapeBytes_.constData(), required);
        info = shapeInfo_;
        return status::kOk;
    }

    Status frameMoveRects(void*, std::uint32_t, std::uint32_t& required) override
    {
        if (!held_)
            return status::kDxgiInvalidCall;
        required = 0; // X11 reports no moves
        return status::kOk;
    }

    Status frameDirtyRects(void* buffer, std::uint32_t size, std::uint32_t& required) override
    {
        if (!held_)
            return status::kDxgiInvalidCall;
        // Counted in bytes, not in rectangles. An empty list needs no buffer, so a null pointer is
        // accepted then.
        required = std::uint32_t(dirty_.size() * sizeof(ScreenRect));
        if (size < required || (required != 0 && buffer == nullptr))
            return status::kDxgiMoreData;
        if (required != 0)
            std::memcpy(buffer, dirty_.data(), required);
        return status::kOk;
    }

private:
    // The pointer image as straight-alpha BGRA rows.
    bool readCursor()
    {
        xcb_connection_t* c = display_->connection;
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
            xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &error));
        std::free(error);
        // Emptied first, so that no old image remains when the server has none to give or the
        // reply is unusable.
        shapeBytes_.clear();
        shapeInfo_ = PointerShapeInfo{};
        // An X error alone does not end the duplication: the pointer then has an empty shape. Only
        // a lost connection makes the caller give up.
        if (reply == nullptr)
            return !display_->lost();
        std::uint32_t const width = reply->width;
        std::uint32_t const height = reply->height;
        int const count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
        // The product is taken in 64 bits and compared with the number of pixels received, so the
        // loop below cannot read past the reply. An image without area counts as an empty shape.
        if (width == 0 || height == 0 || std::uint64_t(count) < std::uint64_t(width) * height)
            return true;
        std::uint32_t const* argb = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
        shapeBytes_.resize(qsizetype(width) * height * 4);
        auto* out = reinterpret_cast<std::uint8_t*>(shapeBytes_.data());
        for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
            std::uint32_t const pixel = argb[i];
            std::uint32_t const alpha = pixel >> 24;
            // Divides by the alpha, rounded to the nearest: 64 at alpha 128 becomes (64 * 255 +
            // 64) / 128 = 128. Alpha 0 would divide by zero and gives 0; a component larger than
            // its alpha, such as 200 at alpha 100, comes to 510 and is capped at 255.
            auto const straight = [alpha](std::uint32_t premultiplied) -> std::uint8_t {
                if (alpha == 0)
                    return 0;
                return std::uint8_t(std::min<std::uint32_t>(255, (premultiplied * 255 + alpha / 2) / alpha));
            };
            // Written byte by byte in the order blue, green, red, alpha, so the result does not
            // depend on the byte order of the machine.
            out[i * 4 + 0] = straight(pixel & 0xFF);
            out[i * 4 + 1] = straight((pixel >> 8) & 0xFF);
            out[i * 4 + 2] = straight((pixel >> 16) & 0xFF);
            out[i * 4 + 3] = std::uint8_t(alpha);
        }
        shapeInfo_.type = kPointerColor;
        shapeInfo_.width = width;
        shapeInfo_.height = height;
        shapeInfo_.pitch = width * 4;
        shapeInfo_.hotSpot = QPoint(reply->xhot, reply->yhot);
        return true;
    }

    // Shown while it is on the duplicated output; the position is the pointer image's top-left.
    bool readPointer(bool& visible, QPoint& position)
    {
        xcb_connection_t* c = display_->connection;
        // Set for each reading, whatever caused it, so the next regular poll is a full interval
        // away from this one.
        lastPointerPoll_ = Clock::now();
        Reply<xcb_query_pointer_reply_t> reply(
            xcb_query_pointer_reply(c, xcb_query_pointer(c, display_->root), nullptr));
        if (reply == nullptr)
            return false;
        QPoint const pointer(reply->root_x, reply->root_y);
        // same_screen is 0 while the pointer is on another screen of the same server; the
        // coordinates then say nothing about this root window.
        visible = reply->same_screen != 0 && rect_.contains(pointer);
        // For an output at (1920, 0), a pointer at (2000, 50) and a hotspot of (4, 4) the position
        // is (76, 46). Near the left or top edge it can be negative.
        position = pointer - rect_.topLeft() - shapeInfo_.hotSpot;
        return true;
    }

    // Moves the damage into the region and reads it, before any pixel of this frame is read.
    bool readDamage(bool& presented)
    {
        xcb_connection_t* c = display_->connection;
        // With no repair region given, the whole damage moves into region_ and the damage object
        // is empty again, which lets the server send its next event. The fetch below waits for a
        // reply and so for this request too.
        xcb_damage_subtract(c, damage_, XCB_NONE, region_);
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_xfixes_fetch_region_reply_t> reply(
            xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region_), &error));
        std::free(error);
        if (reply == nullptr)
            return false;
        dirty_.clear();
        // The whole output is reported whatever the region holds. The subtraction above is still
        // needed, as it clears damage that the full picture already covers.
        if (first_) {
            dirty_.push_back(ScreenRect{0, 0, rect_.width(), rect_.height()});
            presented = true;
            return true;
        }
        xcb_rectangle_t const* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
        int const count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
        for (int i = 0; i < count; ++i) {
            // The damage covers the whole root window; the part outside this output is cut off.
            QRect const area = QRect(rects[i].x, rects[i].y, rects[i].width, rects[i].height).intersected(rect_);
            if (area.isEmpty())
                continue;
            QRect const local = area.translated(-rect_.topLeft());
            // QRect's right and bottom are the last pixels inside, hence the + 1 for exclusive
            // edges. Damage of 100 x 50 at (1900, 10) on a 1920 x 1080 output at (1920, 0) becomes
            // left 0, top 10, right 80, bottom 60.
            dirty_.push_back(ScreenRect{local.left(), local.top(), local.right() + 1, local.bottom() + 1});
        }
        presented = !dirty_.empty();
        return true;
    }

    void fillFrame(FrameInfo& info, bool presented, bool mouseUpdated, bool shapeUpdated)
    {
        info = FrameInfo{};
        // A counter, not a time: it grows by one per frame and starts at 1. A present or mouse
        // time that is not set below keeps the default of FrameInfo, by which a reader can tell
        // what is new.
        ++clock_;
        if (presented) {
            info.lastPresentTime = clock_;
            info.accumulatedFrames = 1;
            // Dirty rectangles alone make up the metadata, as frameMoveRects() has none to give.
            info.totalMetadataBufferSize = std::uint32_t(dirty_.size() * sizeof(ScreenRect));
        } else {
            // A frame with news of the pointer only must show no rectangles to frameDirtyRects().
            dirty_.clear();
        }
        if (mouseUpdated)
            info.lastMouseUpdateTime = clock_;
        info.pointerVisible = pointerVisible_;
        info.pointerPosition = pointerPosition_;
        // Is 0 when the pointer image could not be read, although the shape counts as updated.
        if (shapeUpdated)
            info.pointerShapeBufferSize = std::uint32_t(shapeBytes_.size());
    }

    std::shared_ptr<X11Display> display_;
    QRect rect_;
    std::shared_ptr<X11DesktopTexture> desktop_;
    xcb_damage_damage_t damage_ = XCB_NONE;
    xcb_xfixes_region_t region_ = XCB_NONE;
    bool first_ = true;
    bool held_ = false;
    std::int64_t clock_ = 0;
    Clock::time_point lastPointerPoll_;
    bool pointerVisible_ = false;
    QPoint pointerPosition_;
    QByteArray shapeBytes_;
    PointerShapeInfo shapeInfo_;
    std::vector<ScreenRect> dirty_;
};

class X11DisplayOutput final : public DisplayOutput {
public:
    X11DisplayOutput(std::shared_ptr<X11Display> display, std::size_t index)
        : display_(std::move(display)), index_(index)
    {}

    Status description(OutputDescription& description) override
    {
        // The index is not tested here: enumOutputs() makes outputs only for indices inside the
        // list, and the list does not shrink.
        OutputEntry const& entry = display_->outputs[index_];
        description.desktopCoordinates = entry.rect;
        description.attachedToDesktop = true;
        description.rotation = entry.rotation;
        // Handles count from 1, because monitorInfo() refuses 0; it subtracts the 1 again to find
        // the entry.
        description.monitor = MonitorHandle(index_ + 1);
        return status::kOk;
    }

    Status queryDuplicationInterface() override { return status::kOk; }

    Status duplicateOutput(GraphicsDevice&, std::unique_ptr<OutputDuplication>& duplication) override
    {
        if (display_->lost())
            return status::kDxgiAccessLost;
        // Dirty rectangles, the pointer image and copies into shared memory in the server are
        // what duplication is made of.
        if (!display_->damage || !display_->xfixes || !display_->shm || !display_->render)
            return status::kDxgiUnsupported;
        auto made = std::make_unique<X11OutputDuplication>(display_, display_->outputs[index_].rect);
        // Only a started duplication is handed out; on failure the local object is destroyed and
        // releases what it made on the server.
        Status const result = made->start();
        if (status::failed(result))
            return result;
        duplication = std::move(made);
        return status::kOk;
    }

private:
    std::shared_ptr<X11Display> display_;
    std::size_t index_;
};

class X11DisplayAdapter final : public DisplayAdapter {
public:
    explicit X11DisplayAdapter(std::shared_ptr<X11Display> display) : display_(std::move(display)) {}

    Status enumOutputs(std::uint32_t index, std::unique_ptr<DisplayOutput>& output) override
    {
        // Callers can count the index up from 0 until this result ends the enumeration, as with
        // DXGI.
        if (index >= display_->outputs.size())
            return status::kDxgiNotFound;
        output = std::make_unique<X11DisplayOutput>(display_, index);
        return status::kOk;
    }

    Status createDevice(std::unique_ptr<GraphicsDevice>& device) override
    {
        if (display_->lost())
            return status::kDxgiDeviceRemoved;
        device = std::make_unique<X11GraphicsDevice>(display_);
        return status::kOk;
    }

private:
    std::shared_ptr<X11Display> display_;
};

class X11DisplayFactory final : public DisplayFactory {
public:
    explicit X11DisplayFactory(std::shared_ptr<X11Display> display) : display_(std::move(display)) {}

    Status enumAdapters(std::uint32_t index, std::unique_ptr<DisplayAdapter>& adapter) override
    {
        if (index != 0)
            return status::kDxgiNotFound;
        adapter = std::make_unique<X11DisplayAdapter>(display_);
        return status::kOk;
    }

    bool monitorInfo(MonitorHandle monitor, MonitorInfo& info) override
    {
        if (monitor == 0 || monitor > display_->outputs.size())
            return false;
        OutputEntry const& entry = display_->outputs[monitor - 1];
        info.monitor = entry.rect;
        info.flags = entry.primary ? kMonitorPrimary : 0;
        return true;
    }

private:
    std::shared_ptr<X11Display> display_;
};

class X11DisplaySystem final : public DisplaySystem {
public:
    Status createFactory(std::unique_ptr<DisplayFactory>& factory) override
    {
        // Each factory opens its own connection, so a new one also recovers from a lost or
        // invalidated display, while objects of the old factory keep failing.
        std::shared_ptr<X11Display> display = openDisplay();
        // No display answering is no adapter: the capture reports the desktop unavailable.
        if (display == nullptr)
            return status::kDxgiNotFound;
        factory = std::make_unique<X11DisplayFactory>(std::move(display));
        return status::kOk;
    }
};

} // namespace

DisplaySystem& DisplaySystem::instance()
{
    // Looked up on each call: a replacement takes effect with the next instance(), but factories
    // made before keep working on their own display.
    if (DisplaySystem* replaced = testInstance.load())
        return *replaced;
    static X11DisplaySystem system;
    return system;
}

void DisplaySystem::setInstanceForTesting(DisplaySystem* system)
{
    testInstance.store(system);
}

} // namespace krv
