/* The "On this page" list of a page's sections, nested by heading level,
   built from the headings in `$scope` into the element `$nav`. It stands in
   for the table-of-contents script that the site template would otherwise
   fetch from a public CDN, with the same entry point, Toc.init(). */
(function ($) {
  "use strict";

  function slug(text, used) {
    var base = text.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "") || "section";
    var id = base;
    for (var i = 1; used[id] || document.getElementById(id); i++) id = base + "-" + i;
    used[id] = true;
    return id;
  }

  function headingText($heading) {
    var given = $heading.attr("data-toc-text");
    if (given) return given;
    var $copy = $heading.clone();
    $copy.find(".anchor, .anchor-section").remove();
    return $.trim($copy.text());
  }

  window.Toc = {
    init: function (options) {
      var $nav = options.$nav;
      if (!$nav || !$nav.length) return;
      var $top = $('<ul class="nav nav-pills flex-column"></ul>');
      // Each open level: its heading level and its list item.
      var open = [{ level: 0, $item: null }];
      var used = {};
      options.$scope.each(function () {
        var $heading = $(this);
        if ($heading.is("[data-toc-skip]")) return;
        var text = headingText($heading);
        if (!text) return;
        var level = parseInt(this.tagName.substring(1), 10);
        if (!this.id) this.id = slug(text, used);
        while (open[open.length - 1].level >= level) open.pop();
        var $parent = open[open.length - 1].$item;
        var $list = $top;
        if ($parent) {
          $list = $parent.children("ul");
          if (!$list.length) {
            $list = $('<ul class="nav nav-pills flex-column"></ul>');
            $parent.append($list);
          }
        }
        var $link = $('<a class="nav-link"></a>').attr("href", "#" + this.id).text(text);
        var $item = $('<li class="nav-item"></li>').append($link);
        $list.append($item);
        open.push({ level: level, $item: $item });
      });
      if ($top.children().length) $nav.append($top);
    }
  };
})(jQuery);
