/*
 * A file list built on one QFileSystemModel shown through two views in a stack: a sortable details
 * tree, and a QListView for the tile, small-icon and list styles. Both views share one selection
 * model, so switching style keeps the selection. Activating an item either enters its folder
 * through SetFolder or emits FileOpened. A single-shot timer with no delay gathers model changes
 * and viewport resizes into one FitColumns call, which sizes the name column. TShellComboBox shows
 * the current folder's chain from the root, followed by common places and mounted volumes, and
 * emits FolderChosen for each pick and each typed path.
 */
#include "app/ShellListView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <algorithm>

#include <sys/stat.h>

#include "app/Icons.h"

namespace tessary {
namespace {

// Draws the grid lines of the details view.
class TGridDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The base paints the cell first; the lines go on top along the cell's bottom and right
        // edges in the palette's Mid colour. save and restore keep the pen from leaking into later
        // painting.
        QStyledItemDelegate::paint(painter, option, index);
        painter->save();
        painter->setPen(option.palette.color(QPalette::Mid));
        painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
        painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
        painter->restore();
    }
};

}  // namespace

QString DesktopFolder() {
    const QString home = QDir::homePath();
    const QString desktop = home + "/Desktop";
    // Falls back to the home folder when there is no Desktop folder under it.
    return QFileInfo(desktop).isDir() ? desktop : home;
}

TShellListView::TShellListView(QWidget* parent)
    : QStackedWidget(parent),
      model_(new QFileSystemModel(this)),
      report_(new QTreeView(this)),
      icons_(new QListView(this)) {
    // A single static provider serves every list and outlives every model that holds a pointer to
    // it.
    static TShellIconProvider iconProvider;
    model_->setIconProvider(&iconProvider);
    // NoDotAndDotDot hides "." and "..". Hidden entries are not listed because QDir::Hidden is not
    // set.
    model_->setFilter(QDir::AllDirs | QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    // Writable, so items can be renamed in place; SetReadOnly changes this later.
    model_->setReadOnly(false);
    model_->setResolveSymlinks(false);

    // One selection model shared by both views, so what is selected in one shows in the other.
    selection_ = new QItemSelectionModel(model_, this);
    for (QAbstractItemView* view :
         {static_cast<QAbstractItemView*>(report_), static_cast<QAbstractItemView*>(icons_)}) {
        view->setModel(model_);
        view->setSelectionModel(selection_);
        view->setSelectionMode(QAbstractItemView::SingleSelection);
        view->setEditTriggers(QAbstractItemView::EditKeyPressed |
                              QAbstractItemView::SelectedClicked);
        connect(view, &QAbstractItemView::activated, this, &TShellListView::Opened);
        addWidget(view);
    }
    report_->setRootIsDecorated(false);
    report_->setItemsExpandable(false);
    report_->setUniformRowHeights(true);
    report_->setSortingEnabled(true);
    report_->sortByColumn(0, Qt::AscendingOrder);
    report_->setItemDelegate(new TGridDelegate(report_));
    // Size, type and date are as wide as what they show (measured on the rows in view); the name
    // as wide as the longest name, and wider when the window gives more room (FitColumns).
    QHeaderView* header = report_->header();
    header->setStretchLastSection(false);
    // No column can be made narrower than six average characters.
    header->setMinimumSectionSize(fontMetrics().averageCharWidth() * 6);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Column 0 is Interactive so that FitColumns can set its width; every other column follows its
    // content.
    header->setSectionResizeMode(0, QHeaderView::Interactive);
    // The filter watches the tree's viewport for resizes, which trigger a new fit.
    report_->viewport()->installEventFilter(this);
    fitTimer_.setSingleShot(true);
    // With no delay the timer fires once the current events are handled, so a burst of row
    // insertions leads to a single fit.
    fitTimer_.setInterval(0);
    connect(&fitTimer_, &QTimer::timeout, this, &TShellListView::FitColumns);
    for (const auto& signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(model_, signal, &fitTimer_, qOverload<>(&QTimer::start));
    connect(model_, &QFileSystemModel::directoryLoaded, &fitTimer_, qOverload<>(&QTimer::start));
    connect(model_, &QAbstractItemModel::dataChanged, &fitTimer_, qOverload<>(&QTimer::start));
    const auto changed = [this] { emit SelectionChanged(); };
    connect(selection_, &QItemSelectionModel::currentChanged, this, changed);
    connect(selection_, &QItemSelectionModel::selectionChanged, this, changed);
    // Removed rows and a model reset can take the selected item away, so listeners are told to
    // check the selection again.
    connect(model_, &QAbstractItemModel::rowsRemoved, this, changed);
    connect(model_, &QAbstractItemModel::modelReset, this, changed);
    // The selection names the item by its path: after a rename it would name what is gone.
    // (The current item stays: moving it would close the editor that is committing the name.)
    connect(model_, &QFileSystemModel::fileRenamed, this, [this] { selection_->clearSelection(); });
    icons_->setResizeMode(QListView::Adjust);
    icons_->setWordWrap(true);
    SetViewStyle(TViewStyle::vsReport);
    SetFolder(DesktopFolder());
}

TShellListView::~TShellListView() {
    // The filter is removed while the tree's viewport still exists.
    report_->viewport()->removeEventFilter(this);
}

void TShellListView::FitColumns() {
    QHeaderView* header = report_->header();
    int others = 0;
    for (int i = 1; i < header->count(); ++i)
        if (!header->isSectionHidden(i)) others += header->sectionSize(i);
    // The name column gets the wider of its content and its header, then grows to fill the room
    // the other columns leave. With an 800-pixel viewport, 300 pixels of other columns and 200 of
    // content it becomes 500; in a 400-pixel viewport the room is only 100, so it stays at 200 and
    // the view scrolls sideways.
    const int content = std::max(static_cast<QAbstractItemView*>(report_)->sizeHintForColumn(0),
                                 header->sectionSizeHint(0));
    const int room = report_->viewport()->width() - others;
    header->resizeSection(0, std::max(content, room));
}

bool TShellListView::eventFilter(QObject* watched, QEvent* event) {
    // The event is passed on unchanged; the filter only starts the fit.
    if (watched == report_->viewport() && event->type() == QEvent::Resize) fitTimer_.start();
    return QStackedWidget::eventFilter(watched, event);
}

void TShellListView::SetFolder(const QString& folder) {
    // cleanPath removes "." and ".." parts and any trailing slash. A path that is not a folder
    // changes nothing and emits no signal.
    const QString clean = QDir::cleanPath(folder);
    if (!QFileInfo(clean).isDir()) return;
    // The selection is cleared before the root changes, so nothing from the old folder stays
    // selected.
    selection_->clear();
    folder_ = clean;
    // setRootPath starts loading the folder in the background; its directoryLoaded signal starts
    // the fit timer later.
    const QModelIndex root = model_->setRootPath(clean);
    report_->setRootIndex(root);
    icons_->setRootIndex(root);
    emit FolderChanged(clean);
}

QModelIndex TShellListView::SelectedIndex() const {
    const QModelIndex current = selection_->currentIndex();
    // The current item only counts when it is also selected, so after a rename clears the
    // selection, this returns nothing.
    if (!current.isValid() || !selection_->isSelected(current)) return {};
    // Only items directly inside the shown folder count.
    if (current.parent() != model_->index(folder_)) return {};
    // A row left over from an item removed or renamed behind the list's back names nothing.
    struct stat st {};
    // lstat, not stat, so a link whose target is gone still counts as an existing item.
    if (::lstat(QFile::encodeName(model_->filePath(current)).constData(), &st) != 0) return {};
    // The name column, whichever column of the row was clicked.
    return current.siblingAtColumn(0);
}

QString TShellListView::SelectedPath() const {
    const QModelIndex index = SelectedIndex();
    return index.isValid() ? model_->filePath(index) : QString();
}

QString TShellListView::SelectedDisplayName() const {
    const QModelIndex index = SelectedIndex();
    return index.isValid() ? model_->fileName(index) : QString();
}

bool TShellListView::HasSelection() const {
    return SelectedIndex().isValid();
}

void TShellListView::SelectPath(const QString& path) {
    const QModelIndex index = model_->index(path);
    // A path the model does not know leaves the selection unchanged; otherwise the whole row
    // becomes both current and the only selection.
    if (index.isValid())
        selection_->setCurrentIndex(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TShellListView::ClearSelection() {
    selection_->clear();
}

void TShellListView::FinishEditing() {
    QAbstractItemView* view = CurrentView();
    const QModelIndex current = selection_->currentIndex();
    // indexWidget returns the editor open on the current item, if any; with none open there is
    // nothing to finish.
    QWidget* editor = current.isValid() ? view->indexWidget(current) : nullptr;
    if (!editor) return;
    QAbstractItemDelegate* delegate = view->itemDelegateForIndex(current);
    // The delegate's signals are emitted as the view emits them when an edit ends: the typed name
    // is written to the model first, then the editor is closed.
    emit delegate->commitData(editor);
    emit delegate->closeEditor(editor, QAbstractItemDelegate::NoHint);
}

void TShellListView::SetReadOnly(bool readOnly) {
    model_->setReadOnly(readOnly);
}

void TShellListView::Refresh() {
    QString folder = folder_;
    // Walks up to the nearest folder that still exists: when /a/b/c is gone but /a/b is not, the
    // list shows /a/b. The walk stops at the root, where path() returns the same path.
    while (!folder.isEmpty() && !QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).path();
        if (parent == folder) break;
        folder = parent;
    }
    if (folder != folder_) {
        SetFolder(folder);
        return;
    }
    const QModelIndex root = model_->index(folder_);
    // An existing folder is only read again when the model can fetch more rows for it.
    if (model_->canFetchMore(root)) model_->fetchMore(root);
}

void TShellListView::Up() {
    const QString parent = QFileInfo(folder_).path();
    // At "/" the parent path is "/" again, so Up does nothing there.
    if (parent != folder_) SetFolder(parent);
}

void TShellListView::Opened(const QModelIndex& index) {
    if (model_->isDir(index))
        SetFolder(model_->filePath(index));
    else
        emit FileOpened(model_->filePath(index));
}

void TShellListView::SetViewStyle(TViewStyle style) {
    style_ = style;
    switch (style) {
        case TViewStyle::vsReport:
            // The details style only switches to the tree; every other style sets up the list
            // view.
            setCurrentWidget(report_);
            return;
        case TViewStyle::vsIcon:
            icons_->setViewMode(QListView::IconMode);
            icons_->setFlow(QListView::LeftToRight);
            icons_->setIconSize(QSize(32, 32));
            // Each tile takes a 96 by 72 cell of the grid.
            icons_->setGridSize(QSize(96, 72));
            icons_->setWrapping(true);
            icons_->setMovement(QListView::Static);
            break;
        case TViewStyle::vsSmallIcon:
            icons_->setViewMode(QListView::ListMode);
            icons_->setFlow(QListView::LeftToRight);
            icons_->setIconSize(QSize(16, 16));
            // An empty size removes the grid, so the spacing below takes effect.
            icons_->setGridSize(QSize());
            icons_->setSpacing(2);
            icons_->setWrapping(true);
            break;
        case TViewStyle::vsList:
            icons_->setViewMode(QListView::ListMode);
            icons_->setFlow(QListView::TopToBottom);
            icons_->setIconSize(QSize(16, 16));
            icons_->setGridSize(QSize());
            icons_->setSpacing(0);
            icons_->setWrapping(true);
            break;
    }
    // The root is set again after the list view's mode changes.
    icons_->setRootIndex(model_->index(folder_));
    setCurrentWidget(icons_);
}

void TShellListView::SetColor(const QColor& color) {
    for (QAbstractItemView* view :
         {static_cast<QAbstractItemView*>(report_), static_cast<QAbstractItemView*>(icons_)}) {
        QPalette palette = view->palette();
        // Both views get the same base colour, so Color can read it from the tree alone.
        palette.setColor(QPalette::Base, color);
        view->setPalette(palette);
    }
}

QColor TShellListView::Color() const {
    return report_->palette().color(QPalette::Base);
}

QAbstractItemView* TShellListView::CurrentView() const {
    // Only the two views are added to the stack, so the cast finds one of them.
    return qobject_cast<QAbstractItemView*>(currentWidget());
}

QList<QAbstractItemView*> TShellListView::Views() const {
    return {report_, icons_};
}

TShellComboBox::TShellComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setMaxVisibleItems(24);
    connect(this, &QComboBox::activated, this, [this](int index) {
        // activated only reports the user's picks; filling_ suppresses it during a rebuild, and
        // separators carry no path, so they are ignored.
        const QString path = index >= 0 ? itemData(index).toString() : QString();
        if (!filling_ && !path.isEmpty()) emit FolderChosen(path);
    });
    connect(lineEdit(), &QLineEdit::returnPressed, this, &TShellComboBox::PathTyped);
}

void TShellComboBox::PathTyped() {
    QString typed = lineEdit()->text().trimmed();
    // "~" and "~/..." are expanded to the home folder.
    if (typed == "~" || typed.startsWith("~/")) typed = QDir::homePath() + typed.mid(1);
    // A relative path is resolved against the shown folder: in /home/u, "../x" becomes /home/x.
    const QString path = QDir::cleanPath(QDir(folder_).absoluteFilePath(typed));
    if (!typed.isEmpty() && QFileInfo(path).isDir()) {
        // The shown folder is not emitted again.
        if (path != folder_) emit FolderChosen(path);
    }
    // The shown folder's path again (also when the folder chosen could not be shown).
    lineEdit()->setText(folder_);
}

void TShellComboBox::AddPlaces() {
    const QIcon folderIcon = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    const QIcon homeIcon = QApplication::style()->standardIcon(QStyle::SP_DirHomeIcon);
    const QIcon driveIcon = QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon);
    // A separator between the folder chain and the places.
    insertSeparator(count());
    const QString home = QDir::homePath();
    addItem(homeIcon, "Home", home);
    const struct {
        const char* name;
        QStandardPaths::StandardLocation where;
    } places[] = {{"Desktop", QStandardPaths::DesktopLocation},
                  {"Documents", QStandardPaths::DocumentsLocation}};
    for (const auto& place : places) {
        const QString path = QStandardPaths::writableLocation(place.where);
        // A place is skipped when its path is empty, equals home, or is not a folder.
        if (!path.isEmpty() && path != home && QFileInfo(path).isDir())
            addItem(folderIcon, place.name, path);
    }
    // Volumes the user mounted: real devices, not the root and not the system's own mounts.
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        const QString root = volume.rootPath();
        // The root volume is skipped, and so is any device whose name does not start with /dev/.
        if (!volume.isValid() || !volume.isReady() || root == "/" ||
            !volume.device().startsWith("/dev/"))
            continue;
        bool system = false;
        for (const char* prefix : {"/boot", "/proc", "/sys", "/dev", "/run", "/snap", "/var"})
            system = system || root == prefix || root.startsWith(QString(prefix) + "/");
        // A root on a system prefix is skipped unless it lies under /run/media/, which is under
        // /run but kept.
        if (system && !root.startsWith("/run/media/")) continue;
        const QString label = volume.displayName();
        // The volume's name is shown with its root in parentheses, unless the name is the root
        // itself.
        addItem(driveIcon, label == root ? root : label + " (" + root + ")", root);
    }
}

void TShellComboBox::SetFolder(const QString& folder) {
    // Suppresses FolderChosen while the items are cleared and added again.
    filling_ = true;
    clear();
    QStringList chain;
    QString path = QDir::cleanPath(folder);
    for (;;) {
        // Builds the chain from the root down: /home/u gives "/", "/home", "/home/u". The loop
        // ends where path() returns the same path or an empty one.
        chain.prepend(path);
        const QString parent = QFileInfo(path).path();
        if (parent == path || parent.isEmpty()) break;
        path = parent;
    }
    const QIcon folderIcon = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    const QIcon rootIcon = QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon);
    for (int i = 0; i < chain.size(); ++i) {
        const QString& p = chain[i];
        // The file name of "/" is empty, so the root gets "/" as its label.
        const QString name = p == "/" ? QStringLiteral("/") : QFileInfo(p).fileName();
        addItem(i == 0 ? rootIcon : folderIcon, name, p);
    }
    AddPlaces();
    // The last chain entry is the shown folder itself.
    setCurrentIndex(chain.size() - 1);
    folder_ = QDir::cleanPath(folder);
    lineEdit()->setText(folder_);
    setToolTip(folder_);
    filling_ = false;
}

QString TShellComboBox::Path() const {
    return folder_;
}

}  // namespace tessary
