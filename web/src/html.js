// Components write their markup as tagged templates; every interpolated value is
// text or an attribute value, never markup.
import { h } from 'preact';
import htm from 'htm';

export const html = htm.bind(h);
