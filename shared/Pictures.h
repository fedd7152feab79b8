#pragma once
// The pictures of the main window, its views, the account list and the mail-client add-in's commands, drawn here: the
// navigation list's 32 x 32 images, the actions' 16 x 16 images and the pictures of the views' buttons. Each is drawn
// on a 16 x 16 grid and scales to the size asked for. Needs a QGuiApplication for QIcon and QPixmap.

#include <QIcon>
#include <QImage>

namespace shared {

enum class TPicture {
    // The navigation list (ImageList2, indexes 0 to 4).
    Inbox,         // a letter tray holding an envelope
    JunkMail,      // an envelope crossed out in red
    WhiteList,     // a list with a green tick
    Accounts,      // a person with a mail server
    LocalFilters,  // a funnel
    // The actions (ImageList1).
    Suspend,   // 0: two bars of a pause
    Delete,    // 1: a red cross
    Check,     // 2: an envelope with a green arrow down
    CheckAll,  // 3: two envelopes with a green arrow down
    Settings,  // 4: a gear wheel
    Help,      // 5: a blue question mark
    Block,     // 7: a red no-entry sign
    Unblock,   // 8: a green tick in a circle
    // The views' buttons.
    AddToWhitelist,   // a white list with a green plus
    SendError,        // an envelope with a red return arrow
    ViewDetails,      // a page of raw text
    ViewMessage,      // a page with a picture and headings (the message as shown)
    Add,              // a green plus
    Remove,           // a red minus
    Import,           // a folder with a green arrow in
    Export,           // a folder with a blue arrow out
    Properties,       // a card with lines and a pencil
    CheckNow,         // an envelope with a green arrow down (as Check)
    AccountActive,    // a ticked box in green
    AccountInactive,  // an empty grey box
    // The mail-client add-in's command for the product's web site.
    Web,  // a blue globe
};

// `picture` drawn at `size` x `size` pixels on a transparent ground.
QImage DrawPicture(TPicture picture, int size);
// `picture` at 16 and 32 pixels, and dimmed for a disabled control.
QIcon PictureIcon(TPicture picture);

// The navigation list's images, in item order (ImageList2, then the Deleted view's red cross and the IMAP
// verdicts' envelope with the arrow of a check).
inline constexpr TPicture kNavigationPictures[] = {TPicture::Inbox,    TPicture::JunkMail,     TPicture::WhiteList,
                                                   TPicture::Accounts, TPicture::LocalFilters, TPicture::Delete,
                                                   TPicture::Check};
inline constexpr int kNavigationImageSize = 32;
inline constexpr int kActionImageSize = 16;

// The action image of ImageList1 index `index` (0 to 5, 7, 8; index 6 holds no picture).
TPicture ActionPicture(int index);

}  // namespace shared
