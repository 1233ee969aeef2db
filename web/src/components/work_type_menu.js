import { Check, ChevronDown } from 'lucide-preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { placeMenu, typeahead } from '../rules/controls.js';

let nextId = 0;

// A drop-down list box: a button with the current option's label, and a floating
// list placed below the button or above it when there is more room there. The list
// is exactly 40 px per option plus 12 px (5 px of padding and 1 px of border at each
// end), the height the placement counts on. The list takes the button's width, so
// the button's label is at least as wide as the longest option's, and each option's
// label fits on one line of its row.
// `options` is a list of {value, label}.
export function WorkTypeMenu({ value, options, onChange, disabled = false, label }) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [place, setPlace] = useState(null);
  const button = useRef(null);
  const list = useRef(null);
  const search = useRef(null);
  const labelBox = useRef(null);
  const id = useRef(`work-type-menu-${++nextId}`);

  const current = options.findIndex((option) => option.value === value);

  const show = () => {
    if (disabled) return;
    setActive(current < 0 ? 0 : current);
    search.current = null;
    const box = button.current.getBoundingClientRect();
    setPlace(placeMenu({ windowHeight: window.innerHeight, button: box, optionCount: options.length }));
    setOpen(true);
  };
  const close = (refocus) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };
  const choose = (index) => {
    onChange(options[index].value);
    close(true);
  };

  useEffect(() => {
    if (disabled && open) close(false);
  }, [disabled]);

  // The widest label in the button's own font, measured again once the page's font
  // has loaded (until then the fallback font's widths apply).
  useLayoutEffect(() => {
    let current = true;
    const measure = () => {
      const box = labelBox.current;
      if (!current || !box) return;
      const context = document.createElement('canvas').getContext('2d');
      context.font = getComputedStyle(box).font;
      const widest = Math.max(...options.map((option) => context.measureText(option.label).width));
      box.style.minWidth = `${Math.ceil(widest)}px`;
    };
    measure();
    document.fonts?.ready.then(measure);
    return () => {
      current = false;
    };
  }, [options]);

  // The list takes the focus and follows the window: a press outside, a scroll
  // outside the list or a resize closes it.
  useLayoutEffect(() => {
    if (!open) return undefined;
    list.current?.focus();
    const outside = (event) => !list.current?.contains(event.target) && !button.current?.contains(event.target);
    const onPointer = (event) => outside(event) && close(false);
    const onScroll = (event) => !list.current?.contains(event.target) && close(false);
    const onResize = () => close(false);
    document.addEventListener('pointerdown', onPointer, true);
    document.addEventListener('scroll', onScroll, true);
    window.addEventListener('resize', onResize);
    return () => {
      document.removeEventListener('pointerdown', onPointer, true);
      document.removeEventListener('scroll', onScroll, true);
      window.removeEventListener('resize', onResize);
    };
  }, [open]);

  useLayoutEffect(() => {
    if (!open || !list.current) return;
    const style = list.current.style;
    style.top = `${place.top}px`;
    style.left = `${place.left}px`;
    style.width = `${place.width}px`;
    style.maxHeight = `${place.maxHeight}px`;
    list.current.querySelector(`[data-index="${active}"]`)?.scrollIntoView({ block: 'nearest' });
  }, [open, place, active]);

  const onButtonKey = (event) => {
    if (['ArrowDown', 'ArrowUp', 'Enter', ' '].includes(event.key)) {
      event.preventDefault();
      show();
    }
  };

  const onListKey = (event) => {
    const count = options.length;
    switch (event.key) {
      case 'Escape':
        event.preventDefault();
        close(true);
        return;
      case 'Tab':
        close(false);
        return;
      case 'Enter':
      case ' ':
        event.preventDefault();
        choose(active);
        return;
      case 'ArrowDown':
        event.preventDefault();
        setActive((active + 1) % count);
        return;
      case 'ArrowUp':
        event.preventDefault();
        setActive((active - 1 + count) % count);
        return;
      case 'Home':
        event.preventDefault();
        setActive(0);
        return;
      case 'End':
        event.preventDefault();
        setActive(count - 1);
        return;
      default:
        break;
    }
    if (event.key.length === 1 && /\p{L}/u.test(event.key) && !event.ctrlKey && !event.altKey && !event.metaKey) {
      event.preventDefault();
      const found = typeahead(search.current, event.key, Date.now(), options.map((option) => option.label));
      search.current = found.state;
      if (found.index !== null) setActive(found.index);
    }
  };

  return html`
    <span class="inline-block">
      <button type="button" ref=${button} class="btn btn-neutral btn-sm justify-between gap-2 text-sm font-normal"
        aria-haspopup="listbox" aria-expanded=${open} aria-controls=${open ? id.current : undefined}
        aria-label=${label ? `${label}: ${options[current]?.label ?? ''}` : undefined}
        disabled=${disabled} onClick=${() => (open ? close(true) : show())} onKeyDown=${onButtonKey}>
        <span ref=${labelBox} class="whitespace-nowrap text-left">${options[current]?.label ?? ''}</span>
        <${ChevronDown} size=${16} />
      </button>
      ${open &&
      html`<ul ref=${list} id=${id.current} role="listbox" tabindex="-1" aria-label=${label}
        aria-activedescendant=${`${id.current}-${active}`} onKeyDown=${onListKey}
        class="fixed z-50 overflow-auto rounded-field border border-edge bg-base-200 py-[5px] shadow-lg" data-side=${place.side}>
        ${options.map(
          (option, index) => html`<li key=${option.value} id=${`${id.current}-${index}`} role="option"
            data-index=${index} aria-selected=${index === current}
            class=${`flex h-10 cursor-pointer items-center gap-2 px-3 text-sm ${index === active ? 'bg-base-300' : ''}`}
            onPointerDown=${(event) => event.preventDefault()}
            onClick=${() => choose(index)}>
            <span class="inline-flex w-4 shrink-0">${index === current && html`<${Check} size=${16} />`}</span>
            <span class="whitespace-nowrap">${option.label}</span>
          </li>`,
        )}
      </ul>`}
    </span>
  `;
}
